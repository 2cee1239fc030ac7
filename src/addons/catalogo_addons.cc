/*
 * Fetches the add-on catalogue as JSON in one call and checks it before any entry is used: the
 * format tag must match exactly and the catalogue must say where the files are.
 */
#include "addons/detalle/texto.h"
#include "addons/catalogo_addons.h"

#include <string_view>

#include "red/bajar_json.h"

namespace tovira {

namespace {
constexpr std::string_view formato_addons = "selmora.addons/1";
}

Resultado<CatalogoAddons> bajar_catalogo_addons(const Cliente& cliente, const url::Url& direccion) {
  return bajar_json<CatalogoAddons>(cliente, direccion);
}

Resultado<void> comprobar_catalogo_addons(const CatalogoAddons& catalogo) {
  if (catalogo.formato != formato_addons) return fallo(addons::detalle::juntar({"el catálogo de addons no es ", formato_addons}));
  if (catalogo.objetos.empty()) return fallo("el catálogo de addons no dice de dónde bajar los ficheros");
  return {};
}

}  // namespace tovira
