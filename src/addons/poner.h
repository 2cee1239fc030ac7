// Install and update of one add-on from the maker's add-on service.
//
// The files of one run are fetched one after another into
// Lanzador/descargas/<nombre>; the add-on folder AddOns/<nombre> is touched
// only once every missing or wrong file has arrived and passed its size and
// digest check. A listed file that is already right is kept, whoever put it
// there; a file that neither the new entry nor the previous registry entry
// lists is never touched. Blocking, on the calling thread; reports no
// progress and takes no lock (the caller holds the one-operation guard).
//
// The documents folder and the folders below it are the player's: where one
// of them is a link (AddOns, AddOns/<nombre> linked from where its author
// works on it, Lanzador, a folder inside an add-on), it is followed for
// writing and deleting alike, as any program of the player's would. The
// launcher's own places are never entered through a link: a link at
// Lanzador/descargas or at the run's download folder is removed as a link
// and a real folder made in its place, and a listed file that is a link, a
// FIFO or a device is not right and is replaced as itself. An update may turn
// a file of the previous version into a folder or a folder of its files into
// a file; a folder that still holds files of the player's stays, and the run
// fails with "no se puede colocar {ruta}: la carpeta {ruta} tiene ficheros
// que no puso el lanzador". Every placed file and the folders that changed
// reach the disk before the registry names them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "addons/registros_addons.h"
#include "comun/resultado.h"
#include "red/cliente_http.h"
#include "url/url.h"

namespace tovira {

// Retry waits of the file downloads: attempt n (0, 1, 2) waits n times
// `espera` first. The product uses 1 s; tests shorten it.
struct OpcionesAddon {
  std::chrono::milliseconds espera = std::chrono::seconds(1);
};

// Installs or updates the add-on `nombre` under `carpeta` (the documents
// folder) from the catalogue `url_addons`/<nombre>, and gives the installed
// entry's `version`. Fails with the first of:
//  - "«{nombre}» no vale como nombre de addon" (before anything else);
//  - "la URL del catálogo de addons no es válida" (an opaque address);
//  - the texts of `bajar_catalogo_addons` and `comprobar_catalogo_addons`;
//  - "«{nombre}» no está en el catálogo" (no entry named exactly so);
//  - the texts of `validar_addon`;
//  - the URL library's own text when `objetos` or an object address does not
//    resolve;
//  - "no se ha podido bajar {ruta} ({último fallo})" after three attempts,
//    the last failure being (red/textos.h) "sin conexión: {causa}"
//    (texto_sin_conexion), "el servidor contesta {estado}"
//    (texto_el_servidor_contesta), "la descarga se ha cortado: {causa}"
//    (texto_descarga_cortada) or "{ruta} ha llegado dañado"
//    (texto_ha_llegado_danado);
//  - "{ruta} es demasiado grande" (a stated length above 2,097,152 bytes,
//    at once);
//  - `texto_no_se_puede_crear({carpeta}, {causa})`,
//    `texto_no_se_puede_escribir({fichero}, {causa})`,
//    `texto_no_se_puede_colocar({ruta}, {causa})`;
//  - the texts of `guardar_registro`.
Resultado<std::string> poner_addon(const Cliente& cliente, const url::Url& url_addons,
                                   const std::filesystem::path& carpeta, std::string_view nombre,
                                   const OpcionesAddon& opciones = {});

// Walks `ficheros` from `*siguiente` on and gives a copy of the first one
// whose file under `destino` (folders followed where they are links) is not a
// regular file itself, cannot be read whole or differs in size or digest;
// `*siguiente` then points past it. Nothing when none is left. Never waits on
// a FIFO or a device.
[[nodiscard]] std::optional<Fichero> primer_fichero_mal(const std::vector<Fichero>& ficheros, std::size_t* siguiente,
                                                        const std::filesystem::path& destino);

// True when `ruta` with ASCII A to Z lowered is not in `vistas`.
bool no_visto(const std::unordered_set<std::string>& vistas, std::string_view ruta);

}  // namespace tovira
