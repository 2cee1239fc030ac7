// The one error convention of the launcher: every fallible operation gives its
// value or a Spanish error text, and texts travel upward unchanged.
//
// Code builds failures with `fallo(texto)` (never `std::unexpected` directly),
// so the same sources also build with compilers whose standard library lacks
// std::expected (clang 14 over libstdc++ 12, used for fuzzing).
#pragma once

#include <string>
#include <utility>

#if defined(__cpp_lib_expected) || (__has_include(<expected>) && defined(__GNUC__) && !defined(__clang__))
#include <expected>
#endif

#if defined(__cpp_lib_expected)

namespace tovira {

template <class T>
using Resultado = std::expected<T, std::string>;

using Fallo = std::unexpected<std::string>;

inline Fallo fallo(std::string texto) { return Fallo(std::move(texto)); }

}  // namespace tovira

#else
#include "comun/detalle/esperado.h"

namespace tovira {

template <class T>
using Resultado = detalle::Esperado<T>;

using Fallo = detalle::Inesperado;

inline Fallo fallo(std::string texto) { return Fallo(std::move(texto)); }

}  // namespace tovira

#endif
