// The game's documents folder and the launcher's add-on registry in it.
//
// Layout of the documents folder: AddOns/<nombre> (one folder per add-on),
// Lanzador/addons.json (the registry), Lanzador/addons.json.nuevo (the next
// registry text, only while a save is under way or after a failed one) and
// Lanzador/descargas/<nombre> (the downloads of an install).
//
// A save replaces the file by a rename, so a reader always finds a whole
// registry, old or new. Its writers (an add-on install or removal) hold it
// from their read to their save: inside one copy of the launcher under the
// one-operation guard, and against every other copy (a console run, another
// account's window) by `tomar_registro`.
#pragma once

#include <filesystem>

#include "addons/registros_addons.h"
#include "comun/fichero.h"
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

// The registry under one documents folder held against every other copy of
// the launcher that would change it: an exclusive advisory lock on
// Lanzador/addons.json.cerrojo, a file of the program's own, until the
// object goes (or the process ends, however it ends).
class [[nodiscard]] CerrojoDeRegistro {
 public:
  CerrojoDeRegistro() = default;  // holds nothing
  bool retiene() const { return fd_.get() >= 0; }

 private:
  friend Resultado<CerrojoDeRegistro> tomar_registro(const std::filesystem::path&, SiFalta);
  explicit CerrojoDeRegistro(Descriptor fd) : fd_(std::move(fd)) {}
  Descriptor fd_;
};

// Takes the hold of the registry under `carpeta` without waiting. With
// SiFalta::crear a missing Lanzador folder is made first (an install), with
// SiFalta::fallar a missing one gives a hold of nothing (nothing to change
// there); so does a folder where the lock file cannot be had (not writable):
// no other copy can hold it there either. Fails with "ya se está instalando
// algo" while another copy holds it, followed by " (otro lanzador, proceso
// {pid})" where the system names the holder.
Resultado<CerrojoDeRegistro> tomar_registro(const std::filesystem::path& carpeta, SiFalta si_falta);

}  // namespace tovira
