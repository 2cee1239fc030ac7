// The checks every file index passes before the launcher installs from it or
// trusts an installed copy of it.
#pragma once

#include <optional>

#include "comun/resultado.h"
#include "documentos/registros.h"

namespace tovira {

inline constexpr std::string_view formato_indice = "rirozurozaz.indice/1";

// Nothing when `indice` is acceptable; else the first failure, checked in
// this order:
//  - "el índice no es rirozurozaz.indice/1" (format tag, byte for byte);
//  - only with `publicada`: "el índice no es el de la versión publicada"
//    (`codigo`, `juego` or `ejecutable` differ);
//  - "el índice no trae ficheros";
//  - per file in list order: "ruta no válida en el índice: {}", "ruta
//    repetida en el índice: {}" (two paths with the same Unicode lower-case
//    form; names the later spelling), "sha256 no válido en el índice: {}"
//    (not 64 lowercase hexadecimal digits), each with the file's `ruta`;
//  - "el índice no trae el ejecutable" (no file's `ruta` equals it exactly).
Resultado<void> validar_indice(const Indice& indice, const VersionPublicada* publicada = nullptr);

// The Unicode lower-case form of a UTF-8 text (the standard mapping, final
// sigma included; not case folding). Invalid sequences map to U+FFFD.
std::string minusculas_unicode(std::string_view texto);

}  // namespace tovira
