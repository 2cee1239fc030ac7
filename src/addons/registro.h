// The game's documents folder and the launcher's add-on registry in it.
//
// Layout of the documents folder: AddOns/<nombre> (one folder per add-on),
// Lanzador/addons.json (the registry), Lanzador/addons.json.nuevo (the next
// registry text, only while a save is under way or after a failed one) and
// Lanzador/descargas/<nombre> (the downloads of an install).
//
// The registry has no lock: its writers run under the one-operation guard,
// and a save replaces the file by a rename, so a reader always finds a whole
// registry, old or new.
#pragma once

#include <filesystem>

#include "addons/registros_addons.h"
#include "comun/resultado.h"

namespace tovira {

// Where the user's Documents folder comes from when TOVIRA_DOCUMENTOS does
// not say: the window shell's known-folder service, or (console modes, no
// shell) the home folder's "Documents".
enum class ServicioDeCarpetas { ventana, ninguno };

// TOVIRA_DOCUMENTOS as written when it is set and valid text (nothing
// appended; an empty value gives the empty path, so every add-on path is then
// relative to the working folder). Otherwise, with the shell, the user's
// Documents folder joined with "World of Selmora" (failing with the
// known-folder lookup's own text); without it, HOME joined with "Documents"
// and "World of Selmora", failing with "environment variable not found" when
// HOME is unset and with "environment variable was not valid unicode: "
// followed by the value in double quotes when it is not valid text.
// Evaluated on every call; creates nothing.
Resultado<std::filesystem::path> carpeta_documentos(ServicioDeCarpetas servicio);

// <carpeta>/Lanzador/addons.json.
std::filesystem::path ruta_registro(const std::filesystem::path& carpeta);

// The registry under `carpeta`; never fails. A missing or unreadable file,
// text that is not UTF-8 or that does not read as a Registro give the empty
// registry. Entries whose name breaks the name rule, or that hold a file
// whose `ruta` is not a safe relative path or whose `sha256` is not 64
// lowercase hexadecimal characters, are left out whole.
Registro leer_registro(const std::filesystem::path& carpeta);

// Writes `registro` pretty-printed to addons.json.nuevo, flushes it to the
// disk and renames it over addons.json, creating Lanzador first (a link
// there to a folder is followed: the player may keep it elsewhere); a link or
// anything else at addons.json.nuevo is removed as itself, never written
// through. Fails with
// `texto_no_se_puede_crear({carpeta}, {causa})`,
// `texto_no_se_puede_escribir({addons.json.nuevo}, {causa})` or
// `texto_no_se_puede("guardar", {addons.json}, {causa})`; addons.json is
// then as it was.
Resultado<void> guardar_registro(const std::filesystem::path& carpeta, const Registro& registro);

}  // namespace tovira
