// Repairing a game's installed version in place: every file the installed
// record's index lists is checked, and the missing or damaged ones are
// fetched again from the object store into the version folder. The version
// folder keeps its name and "instalado.json" is never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "comun/cancelacion.h"
#include "comun/resultado.h"
#include "red/cliente_http.h"
#include "instalar/descarga.h"
#include "instalar/progreso.h"
#include "url/url.h"

namespace tovira {

// Checks every file of the installed version of game `id` under `raiz`, one
// at a time on a thread of a blocking pool (size and SHA-256; a file of the
// wrong size is not read), deletes the damaged ones and fetches them again,
// resolving object addresses against `ejecucion.base`. Gives the number of
// damaged files (0 when all were right; several files with one content each
// count). Reports go to `ejecucion.avisador` every 250 ms, phase
// "comprobando", then "descargando" only when something is damaged; there is
// no closing report.
// Files the index does not list are left alone. Modes are set only on files
// the repair placed (the executable gets its execute bits when it was among
// them): a right file, or one behind a link of the player's, keeps its own.
// The version folder is held for the whole repair, and the download's texts
// for a full disk name the game's folder.
//
// Texts: `texto_no_instalado()` (no usable installed record; no report is
// made); `texto_cancelado()` (before a check: nothing on disk has changed; or
// during the downloads); the texts of `bajar_y_colocar`.
[[nodiscard]] Resultado<std::uint64_t> reparar_version(const std::filesystem::path& raiz, std::string_view id,
                                         const Ejecucion& ejecucion);

}  // namespace tovira
