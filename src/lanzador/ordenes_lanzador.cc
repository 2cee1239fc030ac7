/*
 * Answers the lanzador and actualizar_lanzador commands with an updater built from the registered
 * settings. The first only reports the running version and any newer one, turning every updater
 * failure into absent members; the second makes each failure the command's result, and otherwise
 * downloads, installs and restarts into the newer version.
 */
#include "lanzador/ordenes_lanzador.h"

#include "actualizar/actualizador.h"

namespace tovira {

const esquema::Estructura& esquema_de(const VersionLanzador*) {
  using esquema::requerido;
  static const esquema::Estructura e("VersionLanzador", {
      requerido<&VersionLanzador::version>("version"),
      requerido<&VersionLanzador::nueva>("nueva"),
      requerido<&VersionLanzador::notas>("notas"),
  });
  return e;
}

Resultado<std::string> orden_lanzador(Mando&) {
  VersionLanzador respuesta{.version = std::string(actualizar::version_en_marcha())};
  if (auto actualizador = actualizar::crear_registrado()) {
    // comprobar returns a result holding an optional, so both the call's success and a present
    // newer version are needed before nueva and notas are filled.
    if (auto comprobada = actualizador->comprobar(); comprobada && *comprobada) {
      respuesta.nueva = (*comprobada)->version;
      respuesta.notas = (*comprobada)->notas;
    }
  }
  return escribir_compacto(respuesta);
}

Resultado<std::string> orden_actualizar_lanzador(Mando&) {
  const actualizar::Actualizador actualizador = TOVIRA_INTENTAR(actualizar::crear_registrado());
  const std::optional<actualizar::Actualizacion> comprobada = TOVIRA_INTENTAR(actualizador.comprobar());
  if (!comprobada) return respuesta_nula();
  // Progress of the download does not reach the page.
  const actualizar::Instalado instalado =
      TOVIRA_INTENTAR(actualizador.descargar_e_instalar(*comprobada, nullptr, nullptr));
  std::string fallo_reinicio = actualizador.reiniciar(instalado);
  // Only a restart that a test put in place returns without a failure.
  if (fallo_reinicio.empty()) return respuesta_nula();
  return fallo(std::move(fallo_reinicio));
}

}  // namespace tovira
