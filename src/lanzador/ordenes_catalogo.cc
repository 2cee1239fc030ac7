// ver_catalogo and servidor: the library and the state of a game's world.
#include <nlohmann/json.hpp>

#include <limits>

#include "red/bajar_json.h"
#include "lanzador/catalogo.h"
#include "lanzador/ordenes.h"
#include "plataforma/plataforma.h"

namespace tovira {

using Json = nlohmann::ordered_json;

Resultado<std::string> orden_ver_catalogo(Mando& m) {
  const Catalogo catalogo = TOVIRA_INTENTAR(cargar_catalogo(m.est));
  Json vista = Json::object();
  vista["nombre"] = catalogo.nombre;
  vista["plataforma"] = std::string(plataforma::nombre_plataforma);
  Json juegos = Json::array();
  for (const Juego& juego : catalogo.juegos) juegos.push_back(a_json(juego));
  vista["juegos"] = std::move(juegos);
  return esquema::texto_compacto(vista);
}

namespace {

Json estado_servidor(bool en_linea, std::uint64_t jugadores, const std::optional<std::string>& contenido) {
  Json estado = Json::object();
  estado["en_linea"] = en_linea;
  estado["jugadores"] = jugadores;
  estado["contenido"] = contenido ? Json(*contenido) : Json(nullptr);
  return estado;
}

// What the world-status document says: any JSON value, of whose top-level
// object only `activo`, `jugadores` and `mundos.*.contenido` count.
Json leer_estado_del_mundo(const nlohmann::json& documento) {
  bool activo = true;
  std::uint64_t jugadores = 0;
  std::optional<std::string> contenido;
  if (documento.is_object()) {
    if (auto a = documento.find("activo"); a != documento.end() && a->is_boolean()) activo = a->get<bool>();
    if (auto j = documento.find("jugadores"); j != documento.end() && j->is_number_unsigned()) {
      jugadores = j->get<std::uint64_t>();
    }
    if (auto mundos = documento.find("mundos"); mundos != documento.end() && mundos->is_object()) {
      // nlohmann::json keeps object members in ascending byte order of their keys.
      for (const auto& [clave, mundo] : mundos->items()) {
        if (!mundo.is_object()) continue;
        if (auto c = mundo.find("contenido"); c != mundo.end() && c->is_string()) {
          contenido = c->get<std::string>();
          break;
        }
      }
    }
  }
  return estado_servidor(activo, jugadores, contenido);
}

}  // namespace

Resultado<std::string> orden_servidor(Mando& m, const std::string& id) {
  const Juego juego = TOVIRA_INTENTAR(buscar_juego(m.est, id));
  if (juego.mundo.empty()) return esquema::texto_compacto(estado_servidor(false, 0, std::nullopt));
  const url::Url direccion = TOVIRA_INTENTAR(m.est.url_catalogo.unir(juego.mundo));
  auto documento = bajar_json<nlohmann::json>(m.est.cliente, direccion);
  if (!documento) return esquema::texto_compacto(estado_servidor(false, 0, std::nullopt));
  return esquema::texto_compacto(leer_estado_del_mundo(*documento));
}

}  // namespace tovira
