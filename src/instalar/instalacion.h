// src/instalar: the game engine: the games root and installed record, the
// object download, the install, the version switch and the repair, and
// their progress. It uses src/comun, src/url, src/documentos,
// src/plataforma and src/red.
//
// Installing or updating a game to the build one file index describes.
//
// The installed version is never touched while the install works: the new
// build grows in the work folder "v<codigo>.parcial" beside it, first from
// the installed files whose content it still has (hard links, else copies),
// then from the object store; only at the end is it switched in by one
// rename, recorded in "instalado.json" and the older versions removed (one
// that a program still runs from stays until it is free). A
// failed or cancelled install leaves the installed version as it was and the
// work folder for the next attempt, which resumes from what is there.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "comun/cancelacion.h"
#include "comun/resultado.h"
#include "documentos/registros.h"
#include "red/cliente_http.h"
#include "instalar/descarga.h"
#include "instalar/instalado.h"
#include "instalar/progreso.h"
#include "url/url.h"

namespace tovira {

// One file of a new build and, when the installed build has the same content,
// the `ruta` of that installed file.
struct FicheroConOrigen {
  Fichero fichero;
  std::optional<std::string> origen;
  bool operator==(const FicheroConOrigen&) const = default;
};

// One entry per file of `nuevos`, in their order. `origen` is the `ruta` of
// the first file of `instalado` (in index order) with the same `sha256` whose
// `ruta` is not in `excluidas`, or nothing (always nothing without an
// installed index). Paths play no part in the match: a moved file is still
// reused, and several new files with one content share one `origen`.
std::vector<FicheroConOrigen> plan_de_copias(const std::vector<Fichero>& nuevos, const Indice* instalado,
                                             const std::set<std::string>& excluidas);

// Installs the build of `indice` (already checked against its published
// version) under `raiz`/<indice.juego>/v<codigo> and gives the record written
// to "instalado.json". Object addresses are resolved against
// `ejecucion.base`. Reports go to `ejecucion.avisador` every 250 ms from the
// copy phase on ("copiando", "descargando", "terminando"), plus one closing report
// with speed 0 after the ticker has stopped (none for a failure before the
// copy phase). The record is written to "instalado.json.nuevo", flushed to
// the disk and renamed over "instalado.json", so a reader (or a crash) only
// ever finds a whole record. The new version folder replaces whatever held
// its name in one exchange (or, where the file system has none, by two
// renames with the old build aside), so a record that names it (a reinstall)
// never names a half-removed folder, and a work folder that a program runs
// from is set aside, never reused; a version folder of this code that the
// record does not name (an earlier attempt stopped between its switch and its
// record) serves the copy phase like the installed version, for the files
// whose SHA-256 checks out.
//
// Texts: `texto_no_hay_juego` (the index's `juego` is not a game id;
// nothing created); `texto_no_se_puede_crear({}, {})` (the game or the work
// folder); `texto_cancelado()`; the texts of `bajar_y_colocar`;
// `texto_juego_abierto("quitar", {}, {})` (a program runs from the version
// folder, a reinstall while the game runs: "Device or resource busy"; or what
// held its name cannot be set aside; the work folder is intact then, the
// record unchanged); `texto_no_se_puede_colocar("la versión nueva", {})`
// (also "{work folder} ya no es la carpeta que se ha llenado" when its name
// was swapped for something else during the run);
// `texto_no_se_puede_escribir({}, {})` ("instalado.json.nuevo");
// `texto_no_se_puede("guardar", fichero_instalado, {})`.
[[nodiscard]] Resultado<Instalado> instalar_version(const std::filesystem::path& raiz, const Indice& indice,
                                      const Ejecucion& ejecucion);

// Completes, in every game folder under `raiz`, a switch without exchange
// that was stopped between its two renames (the version folder missing, the
// old build aside, the finished work folder beside them): the work folder
// takes the version folder's name, so the record names a whole build again.
// Each game is held meanwhile (`tomar_juego`); one that another command
// holds, in this process or another, is left to it. Every error is ignored.
void completar_cambios_interrumpidos(const std::filesystem::path& raiz);

// Removes the old builds of the game `id` under `raiz` that no program runs
// from: version folders of codes below the installed one and builds set
// aside ("v<codigo>.vieja", "v<codigo>.vieja-<n>"), each checked and removed
// under a hold on it, so an old build kept for a running game goes once the
// game has ended. Work folders, version folders of higher codes and the
// player's folders stay; without a usable installed record nothing is
// touched. The caller holds the game (`cerrojo`). Every error is ignored.
void quitar_versiones_viejas(const std::filesystem::path& raiz, const std::string& id, const CerrojoDeJuego& cerrojo);

// For start-up: in every game folder under `raiz` that no other command
// holds, with the game held meanwhile, the completion of
// `completar_cambios_interrumpidos`, then `quitar_versiones_viejas`.
void ordenar_al_arrancar(const std::filesystem::path& raiz);

}  // namespace tovira
