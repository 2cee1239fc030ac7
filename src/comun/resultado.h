// src/comun: what every module shares and nothing else: the error convention
// (this file), the cancel flag, the fair lock, the small text rules, semantic
// versions and the file layer. It uses only the standard library and POSIX.
//
// The one error convention of the launcher: every fallible operation gives its
// value or a Spanish error text, and texts travel upward unchanged.
//
// Code builds failures with `fallo(texto)` (never `std::unexpected` directly),
// so the same sources also build with compilers whose standard library lacks
// std::expected (clang 14 over libstdc++ 12, used for fuzzing).
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#if defined(__cpp_lib_expected) || (__has_include(<expected>) && defined(__GNUC__) && !defined(__clang__))
#include <expected>
#endif
#if !defined(__cpp_lib_expected)
#include "comun/detalle/esperado.h"
#endif

namespace tovira {

#if defined(__cpp_lib_expected)
template <class T>
using BaseDeResultado = std::expected<T, std::string>;

using Fallo = std::unexpected<std::string>;
#else
template <class T>
using BaseDeResultado = comun::detalle::Esperado<T>;

using Fallo = comun::detalle::Inesperado;
#endif

// The standard type with every constructor of it, but one that must be used:
// a call whose result is dropped does not build (the project compiles with
// -Werror=unused-result), so a failure cannot vanish by forgetting it. Where
// dropping one is right, the call site says why with `(void)`.
//
// Only `Resultado<void>` can be made empty (`return {};` is its success). For
// any other T an empty one would pass as a success holding a made-up value,
// so it does not build: a success names its value, a failure is `fallo`.
template <class T>
class [[nodiscard]] Resultado : public BaseDeResultado<T> {
 public:
  using BaseDeResultado<T>::BaseDeResultado;
  Resultado() requires std::is_void_v<T> = default;
  // Declared so that the base's default constructor is not inherited.
  Resultado() requires(!std::is_void_v<T>) = delete;
  Resultado(BaseDeResultado<T> base) : BaseDeResultado<T>(std::move(base)) {}
};

inline Fallo fallo(std::string texto) { return Fallo(std::move(texto)); }

}  // namespace tovira

// Propagation, inside a function that returns any `Resultado` (the example
// builds as written here: tests/comun/resultado_ejemplo.cc):
//
//   #include "comun/resultado.h"
//   #include "comun/version.h"
//
//   Resultado<void> comprobar_estable(const VersionSemantica& version) {
//     if (!version.previa.empty()) return fallo("versión no estable: " + a_texto(version));
//     return {};
//   }
//
//   Resultado<VersionSemantica> leer_estable(std::string_view texto) {
//     VersionSemantica version = TOVIRA_INTENTAR(leer_version_semantica(texto));
//     TOVIRA_ASEGURAR(comprobar_estable(version));
//     return version;
//   }
//
// `TOVIRA_INTENTAR(e)` evaluates `e` (a `Resultado<T>`) once; on failure the
// enclosing function returns that failure's text unchanged, otherwise the
// macro is the value, moved out. `TOVIRA_ASEGURAR(e)` is the statement form
// for a `Resultado<void>` (or any result whose value is not wanted). Both
// are statement expressions, which gcc and clang take.
#define TOVIRA_INTENTAR(expresion)                                                          \
  ({                                                                                       \
    auto tovira_resultado_ = (expresion);                                                  \
    if (!tovira_resultado_) return ::tovira::fallo(std::move(tovira_resultado_).error()); \
    *std::move(tovira_resultado_);                                                         \
  })

#define TOVIRA_ASEGURAR(expresion)                                                         \
  do {                                                                                     \
    if (auto tovira_resultado_ = (expresion); !tovira_resultado_) {                        \
      return ::tovira::fallo(std::move(tovira_resultado_).error());                        \
    }                                                                                      \
  } while (false)
