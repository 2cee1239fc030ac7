// Removal of what the launcher placed in the AddOns folder. Files the
// launcher did not place are never touched, and a folder that still holds
// any of them stays.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "comun/resultado.h"

namespace tovira {

// Deletes every file `base`/`ruta` (each `ruta` "/"-separated and already
// passed `ruta_relativa_segura`), then removes, deepest first, every folder
// between those files and `base` (`base` included) that is left empty.
// Nothing above `base` is touched. The folders are the player's and are
// followed where they are links; a listed file that is a link goes as a link,
// and a folder that is a link is never removed, so a link's target folder is
// never deleted as a whole, only the listed files in it. Every error is
// ignored.
void borrar_ficheros(const std::filesystem::path& base, const std::vector<std::string>& rutas);

// The same with the base named by `debajo`, a relative path below the open
// folder `raiz`, whose components are followed likewise.
void borrar_ficheros(int raiz, const std::filesystem::path& debajo, const std::vector<std::string>& rutas);

// Flushes to the disk the entries of the documents folder `carpeta`, of its
// AddOns folder, of the add-on folder `base` below it and of every folder
// between `base` and the files `rutas` (placed or deleted), so that the
// registry written next names nothing a power cut can take back. A folder
// that is gone (left empty and removed, turned into a file) is skipped: its
// parent's entries say so. Fails with "no se puede escribir {folder}: {}".
Resultado<void> asentar_carpetas_de(const std::filesystem::path& carpeta, const std::filesystem::path& base,
                                    const std::vector<std::string>& rutas);

// Removes the add-on `nombre` (matched byte for byte) that the registry of
// `carpeta` lists: its listed files under AddOns/<nombre> (through the
// player's links, as `borrar_ficheros` says), the folders that become empty,
// and its registry entry. Fails with "«{nombre}» no lo ha puesto
// el lanzador: si quieres quitarlo, bórralo desde la carpeta AddOns" when the
// registry has no such entry (nothing touched), with the texts of
// `asentar_carpetas_de` (the files are deleted, the registry unchanged: a
// later removal finds the entry again), or with the texts of
// `guardar_registro`.
Resultado<void> borrar_addon(const std::filesystem::path& carpeta, std::string_view nombre);

}  // namespace tovira
