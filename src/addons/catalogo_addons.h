// The add-on catalogue: its fetch and the test every fetched catalogue passes
// before any of its data is used. Entries are checked one by one elsewhere
// (`validar_addon`).
#pragma once

#include "addons/registros_addons.h"
#include "comun/resultado.h"
#include "red/cliente_http.h"
#include "url/url.h"

namespace tovira {

// The catalogue at `direccion`, fetched once with `bajar_json` (no cache, no
// retry). Fails with its texts (`texto_de_documento`, red/bajar_json.h):
// "sin conexión con {host}: {causa}", "{ruta} contesta {estado}", "{ruta} no
// es lo esperado: {causa}".
Resultado<CatalogoAddons> bajar_catalogo_addons(const Cliente& cliente, const url::Url& direccion);

// Nothing when `formato` is exactly "selmora.addons/1" and `objetos` is not
// empty; else "el catálogo de addons no es selmora.addons/1" or "el catálogo
// de addons no dice de dónde bajar los ficheros".
Resultado<void> comprobar_catalogo_addons(const CatalogoAddons& catalogo);

}  // namespace tovira
