#include "lanzador/ordenes_lanzador.h"

#include <nlohmann/json.hpp>

#include "actualizar/actualizador.h"

namespace tovira {

namespace {

nlohmann::ordered_json texto_o_nulo(const std::optional<std::string>& texto) {
  return texto ? nlohmann::ordered_json(*texto) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string a_json(const VersionLanzador& v) {
  nlohmann::ordered_json j;
  j["version"] = v.version;
  j["nueva"] = texto_o_nulo(v.nueva);
  j["notas"] = texto_o_nulo(v.notas);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Resultado<std::string> orden_lanzador(Mando&) {
  VersionLanzador respuesta{.version = std::string(actualizar::version_en_marcha())};
  if (auto actualizador = actualizar::crear_registrado()) {
    if (auto comprobada = actualizador->comprobar(); comprobada && *comprobada) {
      respuesta.nueva = (*comprobada)->version;
      respuesta.notas = (*comprobada)->notas;
    }
  }
  return a_json(respuesta);
}

Resultado<std::string> orden_actualizar_lanzador(Mando&) {
  const actualizar::Actualizador actualizador = TOVIRA_INTENTAR(actualizar::crear_registrado());
  const std::optional<actualizar::Actualizacion> comprobada = TOVIRA_INTENTAR(actualizador.comprobar());
  if (!comprobada) return std::string("null");
  // Progress of the download does not reach the page.
  const std::filesystem::path instalado =
      TOVIRA_INTENTAR(actualizador.descargar_e_instalar(*comprobada, nullptr, nullptr));
  std::string fallo_reinicio = actualizador.reiniciar(instalado);
  // Only a restart that a test put in place returns without a failure.
  if (fallo_reinicio.empty()) return std::string("null");
  return fallo(std::move(fallo_reinicio));
}

}  // namespace tovira
