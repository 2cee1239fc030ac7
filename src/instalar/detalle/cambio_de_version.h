// The end of a version install inside the game folder: the work folder
// trimmed to exactly the indexed files, the new version switched in, an
// interrupted switch completed, and the old folders removed. Every entry is
// reached from the game folder's descriptor, never through a link.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "comun/resultado.h"
#include "documentos/registros.h"
#include "instalar/instalado.h"

namespace tovira::instalar::detalle {

// The game folder G and the names in it of the work folder W and the
// version folder V.
struct CarpetaDeJuego {
  int fd = -1;  // G, open
  std::filesystem::path ruta;  // G as the caller named it: a running game is known by its folder's path
  std::string texto;  // G as text, for messages
  std::string version;  // "v<codigo>"
  std::string trabajo;  // "v<codigo>.parcial"
};

// Removes from the open work folder `trabajo` (named `ruta` in texts)
// everything that is not one of `ficheros` as a regular file or a folder on
// the way to one: junk, FIFOs, links, partial files of any layout, at any
// depth. An entry is kept when it is what the file system opens for a
// listed path, whatever spelling of its name it stored (a file system that
// ignores case keeps one spelling of a folder the index spells two ways,
// "ΗΧΟΣ/y" and "ηχοσ/x" too); folders whose names share one simple case
// folding but that the file system keeps apart are told apart by a mark
// file made through the listed spelling, removed at once.
// Every kept file gets the program's own mode, 0644, or 0755 for
// `ejecutable`, on the file itself and flushed where it changed. Every
// folder is listed once, and its entries are flushed to the disk once its
// junk is gone, so the whole tree is on the disk when it answers (a failed
// flush: "no se puede escribir {}: {}"). Gives true
// when something was removed, or, when something cannot go (or take its
// mode), "no se puede quitar {}: {}" ("no se puede preparar {}: {}") naming
// it: nothing is published with it.
Resultado<bool> podar(int trabajo, const std::filesystem::path& ruta, const std::vector<Fichero>& ficheros,
                      std::string_view ejecutable);

// Whether the switch tries the exchange of two folders first, or goes
// straight to the renames that file systems without it (exFAT, FAT) get.
enum class Intercambio { probar, no_disponible };

// Puts the finished work folder in the place of the version folder (see the
// definition for the steps). A version folder that a program runs from is
// not replaced: `texto_juego_abierto("quitar", {}, "Device or resource
// busy")`, the work folder intact; it is held through the switch, so no game
// of this launcher starts from it meanwhile. The removal of the build it
// replaces is clean-up: it never fails the switch, and a later run removes
// what is left. Gives the name under which the old build was left in the
// game folder, or an empty text. Texts: "no se puede colocar la versión
// nueva: {}", `texto_juego_abierto("quitar", {}, {})`.
[[nodiscard]] Resultado<std::string> poner_version(const CarpetaDeJuego& g, Intercambio intercambio = Intercambio::probar);

// Where a switch without the exchange of two folders was stopped between its
// two renames (the version folder missing, the old build aside, the finished
// work folder still there), completes it: the work folder takes the version
// folder's name. Anything else is left as it is.
void completar_cambio(const CarpetaDeJuego& g);

// A work folder that a program runs from (the old build of a reinstall
// stopped between its exchange and setting that build aside) is never
// reused or trimmed: it goes aside like any old build in use.
void apartar_trabajo_en_uso(const CarpetaDeJuego& g);

// Removes every folder of the game folder (links followed to tell, removed
// as links) whose name starts with "v" and is neither `g.version` nor
// `conservar`, nor one that a program runs from (`quitar_versiones_viejas`
// takes it once free); files and other folders stay, every error is ignored.
void limpiar(const CarpetaDeJuego& g, std::string_view conservar = {});

// Removes the old builds beside the installed build `instalado` (version
// folders of lower codes, builds set aside) that no program runs from, each
// checked and removed under a hold; nothing while the installed build's
// folder is missing. Every error is ignored.
void quitar_versiones_viejas(const CarpetaDeJuego& g, const ResumenInstalado& instalado);

}  // namespace tovira::instalar::detalle
