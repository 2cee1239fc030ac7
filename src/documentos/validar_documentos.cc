/*
 * Implements the catalogue and version-document checks, each giving an empty Resultado on success
 * or a fallo text; comprobar_catalogo reuses the format and per-game checks, and the version check
 * runs its three tests in order.
 */
#include "documentos/validar_documentos.h"

#include <string>

#include "documentos/id_de_juego.h"
#include "documentos/rutas.h"

namespace tovira {

Resultado<void> comprobar_catalogo(const Catalogo& catalogo) {
  TOVIRA_ASEGURAR(comprobar_formato_catalogo(catalogo));
  // Comes after the format check, so an empty catalogue with a wrong format tag reports the
  // format.
  if (catalogo.juegos.empty()) return fallo("el catálogo no trae juegos");
  for (const Juego& juego : catalogo.juegos) TOVIRA_ASEGURAR(comprobar_juego(juego));
  return {};
}

Resultado<void> comprobar_formato_catalogo(const Catalogo& catalogo, std::string_view que) {
  if (catalogo.formato != formato_catalogo) return fallo(std::string(que) + " no es " + std::string(formato_catalogo));
  return {};
}

Resultado<void> comprobar_juego(const Juego& juego) {
  if (!id_de_juego_valido(juego.id) || juego.nombre.empty()) {
    return fallo("juego sin id o sin nombre: «" + juego.id + "»");
  }
  return {};
}

Resultado<void> comprobar_version_publicada(const VersionPublicada& version) {
  if (version.formato != formato_version) return fallo("version.json no es " + std::string(formato_version));
  // For example, codigo 5 with minimo 5 passes, minimo 6 fails, and codigo 0 fails whatever minimo
  // is.
  if (version.codigo == 0 || version.minimo > version.codigo) {
    return fallo("version.json: código o mínimo no válidos");
  }
  if (!ruta_relativa_segura(version.ejecutable)) return fallo("version.json: ejecutable no válido");
  return {};
}

}  // namespace tovira
