// The SHA-256 of a text as the published records write it (64 lower-case
// hex digits), for tests that make their own files and entries.
#pragma once

#include <string>
#include <string_view>

#include "documentos/fichero_local.h"

namespace tovira::prueba {

inline std::string sha256_de(std::string_view contenido) {
  Sha256 digesto;
  digesto.anadir(contenido);
  return a_hex(digesto.terminar());
}

}  // namespace tovira::prueba
