// The file layer's trees: a walk below an open folder at any depth, and what
// is built on it (a tree flushed, a tree removed).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "comun/fichero/fallo.h"

namespace tovira {

// Flushes the entries of every folder below `carpeta` (links are not
// followed), `carpeta` included, to the disk, whatever the depth (see
// `recorrer_arbol`). Gives the first failure met, every other folder
// flushed all the same, with the folder that failed relative to `carpeta`
// ("" for itself).
[[nodiscard]] FalloDeDisco asentar_arbol(const std::filesystem::path& carpeta);
// The same below the open folder `carpeta`.
[[nodiscard]] FalloDeDisco asentar_arbol_en(int carpeta);

// A walk of the tree of folders below a folder, entered one at a time from
// an open descriptor and never through a link. It holds at most three
// descriptors whatever the depth (so neither the descriptor limit nor the
// stack stops it at any depth) and climbs back by "..", checked against the
// folder it walked down from: a folder moved meanwhile stops the walk with
// ESTALE, so a walk never strays outside the tree it started in.
enum class Ante { seguir, entrar };
struct Recorrido {
  // Each folder as it is entered (the first one too), open; its path below
  // the walk's start. Gives 0 or an errno to note.
  std::function<int(int carpeta, const std::string& ruta)> al_entrar = {};
  // Each entry of an entered folder: `es_carpeta` for a folder itself (a
  // link is not). Ante::entrar enters a folder; anything else is left to
  // the call, which may act on it and set `error` to note.
  std::function<Ante(int carpeta, const char* nombre, bool es_carpeta, const std::string& ruta, int& error)> ante = {};
  // Each folder entered (not the walk's start when it is "."), once its
  // content is done, with its parent open.
  std::function<int(int padre, const char* nombre, const std::string& ruta)> al_salir = {};
  // The step an errno noted by the calls above is told at. The walk's own
  // failures are at Paso::abrir (a folder it cannot enter, or climb back to)
  // and Paso::listar.
  FalloDeDisco::Paso paso = FalloDeDisco::Paso::listar;
  // Each entered folder's listing, once read and before any of its entries
  // goes to `ante` (each entry's name, and whether it is a folder itself):
  // a caller that must see all the names first needs no listing of its own.
  std::function<int(int carpeta, const std::string& ruta, const std::vector<std::pair<std::string, bool>>& lista)>
      al_listar = {};
  // Each entered folder once every entry of it has been to `ante`, before
  // the walk goes down into its folders: its own entries are then final.
  std::function<int(int carpeta, const std::string& ruta)> tras_listar = {};
};
// `base` followed by a path a walk gave ("" for `base` itself).
inline std::filesystem::path ruta_bajo(const std::filesystem::path& base, const std::filesystem::path& relativa) {
  return relativa.empty() ? base : base / relativa;
}

// Walks the folder `nombre` of the open folder `carpeta` ("." for `carpeta`
// itself), depth first; every failure is noted and the walk goes on with the
// rest. Gives the first one, with the entry's path below the walk's start.
[[nodiscard]] FalloDeDisco recorrer_arbol(int carpeta, const std::string& nombre, const Recorrido& recorrido);

// Removes the entry `nombre` inside the open folder `carpeta` as itself: a
// link or a file goes (never what a link points to), a folder goes with
// everything in it, its own links likewise unfollowed, at any depth (see
// `recorrer_arbol`). A missing entry is no failure. Gives the first failure
// met (what could go is gone), at Paso::borrar unless the walk itself
// failed, with the path of the entry that could not go below `carpeta`
// ("nombre/...").
[[nodiscard]] FalloDeDisco borrar_arbol(int carpeta, const std::string& nombre);

}  // namespace tovira
