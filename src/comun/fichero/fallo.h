// The file layer's failures: what a call that can fail gives, and the texts
// every module builds from one.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tovira {

// The system's own text for `numero` ("No such file or directory").
inline std::string texto_de_errno(int numero) { return std::generic_category().message(numero); }

// What a call of this layer that can fail gives: a success (errno 0, the
// default), or the errno it failed with, the step it failed at and, where
// the caller cannot know it, the entry that failed (a walk's and a
// removal's path below where they started, a replace's file).
struct [[nodiscard]] FalloDeDisco {
  enum class Paso {
    abrir,
    leer,
    escribir,
    asentar,  // a flush to the disk
    renombrar,
    intercambiar,
    copiar,
    cambiar_modo,
    borrar,
    listar,
    cerrar,
  };
  int error = 0;  // errno
  Paso paso = Paso::abrir;
  std::filesystem::path ruta = {};
  // True when the call failed.
  explicit operator bool() const noexcept { return error != 0; }
};

// A failure at `paso`: by default that of the call that just set errno.
inline FalloDeDisco fallo_en(FalloDeDisco::Paso paso, int error = errno) { return {.error = error, .paso = paso}; }

// The texts of a file operation that failed, as every module reports it:
// "no se puede {verbo} {que}: {causa}", `que` already as the user reads it.
std::string texto_no_se_puede(std::string_view verbo, std::string_view que, std::string_view causa);
inline std::string texto_no_se_puede_crear(std::string_view que, std::string_view causa) {
  return texto_no_se_puede("crear", que, causa);
}
inline std::string texto_no_se_puede_escribir(std::string_view que, std::string_view causa) {
  return texto_no_se_puede("escribir", que, causa);
}
inline std::string texto_no_se_puede_colocar(std::string_view que, std::string_view causa) {
  return texto_no_se_puede("colocar", que, causa);
}
inline std::string texto_no_se_puede_leer(std::string_view que, std::string_view causa) {
  return texto_no_se_puede("leer", que, causa);
}

// The text of the failure `f` of an operation on `que` (as the user reads
// it), as every module reports it: "no se puede {verbo} {que}: {causa}",
// the cause the system's text for its errno.
std::string texto_de_fallo(std::string_view verbo, std::string_view que, const FalloDeDisco& f);
// The same, `que` the entry the failure names below `base` (`base` itself
// when it names none), as `texto_de_ruta` writes a path.
std::string texto_de_fallo_bajo(std::string_view verbo, const std::filesystem::path& base, const FalloDeDisco& f);

}  // namespace tovira
