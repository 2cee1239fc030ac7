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

// Removes the add-on `nombre` (matched byte for byte) that the registry of
// `carpeta` lists: its listed files under AddOns/<nombre> (through the
// player's links, as `borrar_ficheros` says), the folders that become empty,
// and its registry entry. Fails with "«{nombre}» no lo ha puesto
// el lanzador: si quieres quitarlo, bórralo desde la carpeta AddOns" when the
// registry has no such entry (nothing touched), or with the texts of
// `guardar_registro`.
Resultado<void> borrar_addon(const std::filesystem::path& carpeta, std::string_view nombre);

}  // namespace tovira
