// The scan of the game's AddOns folder: every add-on there, whoever put it
// there, with what its ".toc" header lines declare. Only reads; never fails.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "addons/registros_addons.h"

namespace tovira {

// Every folder AddOns/<nombre> under `carpeta` (links followed) whose name
// passes the name rule and that holds a readable UTF-8 file <nombre>.toc,
// with the title (the folder's name when the file gives none), version and
// notes of its header lines, and `del_lanzador` set when the registry has an
// entry under exactly that name; sorted by `menor_por_nombre`, stably. An
// AddOns folder that cannot be listed gives the empty list.
std::vector<AddonInstalado> addons_instalados(const std::filesystem::path& carpeta);

// What the header lines ("## Clave: valor") of a ".toc" text declare.
struct DatosToc {
  std::string titulo;
  std::string version;
  std::string notas;
  bool operator==(const DatosToc&) const = default;
};

// The first non-empty value of each of the keys "title", "version" and
// "notes" (compared after ASCII lower-casing), with white space trimmed and
// colour escapes removed. Lines may end in "\n" or "\r\n"; byte-order marks
// at a line's start are skipped.
DatosToc leer_toc(std::string_view texto);

// `texto` without the colour escapes "|c" + eight hexadecimal digits and "|r".
std::string quitar_colores(std::string_view texto);

// True when a's name sorts strictly before b's, both ASCII lower-cased and
// compared byte by byte.
bool menor_por_nombre(const AddonInstalado& a, const AddonInstalado& b);

}  // namespace tovira
