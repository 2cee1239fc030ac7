// ver_catalogo and servidor: the library and the state of a game's world.
#include <nlohmann/json.hpp>

#include <limits>

#include "red/bajar_json.h"
#include "lanzador/catalogo.h"
#include "lanzador/ordenes.h"
#include "plataforma/plataforma.h"

namespace tovira {

using esquema::requerido;

// The static local is built once, on the first call, and shared by every later serialization; all
// three members are required.
const esquema::Estructura& esquema_de(const VistaCatalogo*) {
  static const esquema::Estructura e("VistaCatalogo", {
      requerido<&VistaCatalogo::nombre>("nombre"),
      requerido<&VistaCatalogo::plataforma>("plataforma"),
      requerido<&VistaCatalogo::juegos>("juegos"),
  });
  return e;
}

const esquema::Estructura& esquema_de(const EstadoServidor*) {
  static const esquema::Estructura e("EstadoServidor", {
      requerido<&EstadoServidor::en_linea>("en_linea"),
      requerido<&EstadoServidor::jugadores>("jugadores"),
      requerido<&EstadoServidor::contenido>("contenido"),
  });
  return e;
}

Resultado<std::string> orden_ver_catalogo(Mando& m) {
  // The catalogue is a local discarded on return, so its name and games are moved into the view;
  // plataforma is the built-in platform name.
  Catalogo catalogo = TOVIRA_INTENTAR(cargar_catalogo(m.est));
  const VistaCatalogo vista{.nombre = std::move(catalogo.nombre),
                            .plataforma = std::string(plataforma::nombre_plataforma),
                            .juegos = std::move(catalogo.juegos)};
  return escribir_compacto(vista);
}

namespace {

// What the world-status document says: any JSON value, of whose top-level
// object only `activo`, `jugadores` and `mundos.*.contenido` count.
EstadoServidor leer_estado_del_mundo(const nlohmann::json& documento) {
  // en_linea starts true, so a non-object document, or one without a boolean activo, reads as
  // online while jugadores and contenido keep their defaults.
  EstadoServidor estado{.en_linea = true};
  if (documento.is_object()) {
    if (auto a = documento.find("activo"); a != documento.end() && a->is_boolean()) estado.en_linea = a->get<bool>();
    // Only an unsigned integer counts: -3 or 2.5 leaves jugadores at its default.
    if (auto j = documento.find("jugadores"); j != documento.end() && j->is_number_unsigned()) {
      estado.jugadores = j->get<std::uint64_t>();
    }
    if (auto mundos = documento.find("mundos"); mundos != documento.end() && mundos->is_object()) {
      // nlohmann::json keeps object members in ascending byte order of their keys.
      for (const auto& [clave, mundo] : mundos->items()) {
        // Worlds that are not objects or lack a string contenido are skipped; the first usable one
        // in key order wins, so with worlds "b" and "a" both usable, a's contenido is taken.
        if (!mundo.is_object()) continue;
        if (auto c = mundo.find("contenido"); c != mundo.end() && c->is_string()) {
          estado.contenido = c->get<std::string>();
          break;
        }
      }
    }
  }
  return estado;
}

}  // namespace

Resultado<std::string> orden_servidor(Mando& m, const std::string& id) {
  const Juego juego = TOVIRA_INTENTAR(buscar_juego(m.est, id));
  // A game without a world address answers the default state with no fetch.
  if (juego.mundo.empty()) return escribir_compacto(EstadoServidor{});
  const url::Url direccion = TOVIRA_INTENTAR(m.est.url_catalogo.unir(juego.mundo));
  auto documento = bajar_json<nlohmann::json>(m.est.cliente, direccion);
  // A failed download is not a failure of the command: the page gets the same default state as a
  // game without a world, whereas a failed lookup or join above fails the command.
  if (!documento) return escribir_compacto(EstadoServidor{});
  return escribir_compacto(leer_estado_del_mundo(*documento));
}

}  // namespace tovira
