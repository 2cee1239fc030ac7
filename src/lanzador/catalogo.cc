/*
 * Fetches the catalogue through the shared Estado once per run, keeps the first copy that passes
 * its check, and lets game lookups search a copy of that kept catalogue.
 */
#include "lanzador/catalogo.h"

#include <mutex>

#include "documentos/validar_documentos.h"
#include "instalar/instalado.h"
#include "red/bajar_json.h"

namespace tovira {

Resultado<Catalogo> cargar_catalogo(Estado& est) {
  std::lock_guard guarda(est.catalogo_guardado.cerrojo);
  if (est.catalogo_guardado.catalogo) return *est.catalogo_guardado.catalogo;

  Catalogo catalogo = TOVIRA_INTENTAR(bajar_json<Catalogo>(est.cliente, est.url_catalogo));
  TOVIRA_ASEGURAR(comprobar_catalogo(catalogo));
  est.catalogo_guardado.catalogo = catalogo;
  return catalogo;
}

Resultado<Juego> buscar_juego(Estado& est, std::string_view id) {
  Catalogo catalogo = TOVIRA_INTENTAR(cargar_catalogo(est));
  for (Juego& juego : catalogo.juegos) {
    // The entry is moved out of this function's own copy, so the kept catalogue is left whole.
    if (juego.id == id) return std::move(juego);
  }
  return fallo(texto_no_hay_juego(id));
}

}  // namespace tovira
