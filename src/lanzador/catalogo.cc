#include "lanzador/catalogo.h"

#include <mutex>

#include "red/bajar_json.h"

namespace tovira {

Resultado<void> comprobar_catalogo(const Catalogo& catalogo) {
  if (catalogo.formato != formato_catalogo) return fallo("el catálogo no es " + std::string(formato_catalogo));
  if (catalogo.juegos.empty()) return fallo("el catálogo no trae juegos");
  for (const Juego& juego : catalogo.juegos) {
    if (!id_de_juego_valido(juego.id) || juego.nombre.empty()) {
      return fallo("juego sin id o sin nombre: «" + juego.id + "»");
    }
  }
  return {};
}

Resultado<Catalogo> cargar_catalogo(Estado& est) {
  std::lock_guard guarda(est.catalogo_guardado.cerrojo);
  if (est.catalogo_guardado.catalogo) return *est.catalogo_guardado.catalogo;

  Catalogo catalogo = TOVIRA_INTENTAR(bajar_json<Catalogo>(est.cliente, est.url_catalogo));
  TOVIRA_ASEGURAR(comprobar_catalogo(catalogo));
  est.catalogo_guardado.catalogo = catalogo;
  return catalogo;
}

std::string texto_ningun_juego(std::string_view id) { return "no hay ningún juego «" + std::string(id) + "»"; }

Resultado<Juego> buscar_juego(Estado& est, std::string_view id) {
  Catalogo catalogo = TOVIRA_INTENTAR(cargar_catalogo(est));
  for (Juego& juego : catalogo.juegos) {
    if (juego.id == id) return std::move(juego);
  }
  return fallo(texto_ningun_juego(id));
}

}  // namespace tovira
