// The file layer's durable replace of a whole file, and the flush of a
// folder a rename was done in.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "comun/fichero/fallo.h"

namespace tovira {

// Replaces `destino` whole with `contenido`, so that a crash at any instant
// leaves the old or the new content under that name, never a mix or an empty
// file: writes `destino` + ".nuevo" (created afresh with `modo`; a stale one,
// or a link or anything else in its place, is removed first, never followed),
// flushes it to the disk, renames it over `destino` and flushes the folder.
// The folder must exist. A failure is at one of two steps: writing the new
// content (Paso::escribir, `ruta` the temporary file), or renaming it over
// the old file and flushing that (Paso::renombrar, `ruta` the file); after
// a failed write the ".nuevo" file may stay behind. It is
// `reemplazar_por_partes_en` in the folder `destino` names, in one piece.
[[nodiscard]] FalloDeDisco reemplazar_entero(const std::filesystem::path& destino, std::string_view contenido,
                                             mode_t modo = 0644);

// Flushes the entries of `carpeta` (a rename done in it) to the disk. After
// a failure the rename has happened, but nothing may yet name what it put
// in place.
[[nodiscard]] FalloDeDisco asentar_carpeta(const std::filesystem::path& carpeta);

}  // namespace tovira
