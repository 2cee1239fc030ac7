// The checks every file index passes before the launcher installs from it or
// trusts an installed copy of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
//    form, or the same `clave_sin_mayusculas`; names the later spelling),
//    "sha256 no válido en el índice: {}" (not 64 lowercase hexadecimal
//    digits), each with the file's `ruta`;
//  - "un fichero y una carpeta tendrían el mismo nombre en el índice: {} y
//    {}/" (a file's `ruta` and a folder on the way to another file, both as
//    the index spells them, that a root ignoring case would make one entry:
//    "datos/Lista" and "datos/lista/x"; the first such pair in list order);
//  - "el índice no trae el ejecutable" (no file's `ruta` equals it exactly).
Resultado<void> validar_indice(const Indice& indice, const VersionPublicada* publicada = nullptr);

// The key under which a file system that ignores case (exFAT, FAT) takes a
// name: each character's simple case folding, one character for one, as
// their up-case tables map one UTF-16 unit to one (so σ, ς and Σ share a key,
// and ß and "ss" do not). Invalid sequences map to U+FFFD.
std::string clave_sin_mayusculas(std::string_view texto);

// The first file of `ficheros` (in list order) whose `ruta` a root that
// ignores case would make one entry with a folder on the way to another
// file, with that folder's first spelling: ("datos/Lista", "datos/lista").
[[nodiscard]] std::optional<std::pair<std::string, std::string>> fichero_y_carpeta_de_un_nombre(
    const std::vector<Fichero>& ficheros);

// "un fichero y una carpeta tendrían el mismo nombre en el índice: {fichero} y {carpeta}/".
std::string texto_fichero_y_carpeta(std::string_view fichero, std::string_view carpeta);

// The Unicode lower-case form of a UTF-8 text (the standard mapping, final
// sigma included; not case folding). Invalid sequences map to U+FFFD.
std::string minusculas_unicode(std::string_view texto);

}  // namespace tovira
