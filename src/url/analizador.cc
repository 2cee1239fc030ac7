// The basic URL parser (without state override), one state per case below.
// It works on bytes of valid UTF-8: every code point the states look at is
// ASCII, and a non-ASCII code point is copied or percent-encoded whole.
#include <cstdint>
#include <string>

#include "url/detalle/codificacion.h"
#include "url/detalle/reglas.h"

namespace tovira::url::detalle {

namespace {

enum class Estado {
  inicio_esquema, esquema, sin_esquema, especial_relativo_o_autoridad, ruta_o_autoridad, relativo,
  barra_relativa, barras_autoridad_especial, ignorar_barras_autoridad_especial, autoridad, anfitrion,
  puerto, fichero, barra_fichero, anfitrion_fichero, inicio_ruta, ruta, ruta_opaca, consulta, fragmento,
};

constexpr int kFin = -1;

}  // namespace

Resultado<Registro> analizar_registro(std::string_view texto, const Registro* base) {
  const std::string e = preparar(texto);
  const auto n = static_cast<std::ptrdiff_t>(e.size());
  Registro url;
  Estado estado = Estado::inicio_esquema;
  std::string bufer;
  bool arroba_vista = false, dentro_de_corchetes = false, clave_vista = false;
  std::uint32_t valor_puerto = 0;
  bool hay_puerto = false;

  auto resto = [&](std::ptrdiff_t p) { return p + 1 < n ? std::string_view(e).substr(p + 1) : std::string_view(); };
  auto desde = [&](std::ptrdiff_t p) { return p < n ? std::string_view(e).substr(p) : std::string_view(); };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(e[p]) : kFin;
    const bool especial = url.especial();
    // EOF, "/", "?", "#", and "\" in special URLs: the end of an authority.
    const bool fin_de_autoridad = c == kFin || c == '/' || c == '?' || c == '#' || (especial && c == '\\');
    switch (estado) {
      case Estado::inicio_esquema:
        if (c != kFin && es_letra(static_cast<char>(c))) {
          bufer += minuscula(static_cast<char>(c));
          estado = Estado::esquema;
        } else {
          estado = Estado::sin_esquema;
          --p;
        }
        break;

      case Estado::esquema:
        if (c != kFin && (es_letra(static_cast<char>(c)) || es_digito(static_cast<char>(c)) || c == '+' ||
                          c == '-' || c == '.')) {
          bufer += minuscula(static_cast<char>(c));
        } else if (c == ':') {
          url.esquema = bufer;
          bufer.clear();
          if (url.esquema == "file") {
            estado = Estado::fichero;
          } else if (url.especial() && base != nullptr && base->esquema == url.esquema) {
            estado = Estado::especial_relativo_o_autoridad;
          } else if (url.especial()) {
            estado = Estado::barras_autoridad_especial;
          } else if (resto(p).starts_with('/')) {
            estado = Estado::ruta_o_autoridad;
            ++p;
          } else {
            url.opaca = true;
            estado = Estado::ruta_opaca;
          }
        } else {
          bufer.clear();
          estado = Estado::sin_esquema;
          p = -1;
        }
        break;

      case Estado::sin_esquema:
        if (base == nullptr) return fallo("relative URL without a base");
        if (base->opaca && c != '#') return fallo("relative URL with a cannot-be-a-base base");
        if (base->opaca) {
          url.esquema = base->esquema;
          url.opaca = true;
          url.ruta_opaca = base->ruta_opaca;
          url.consulta = base->consulta;
          url.fragmento = "";
          estado = Estado::fragmento;
        } else {
          estado = base->esquema != "file" ? Estado::relativo : Estado::fichero;
          --p;
        }
        break;

      case Estado::especial_relativo_o_autoridad:
        if (c == '/' && resto(p).starts_with('/')) {
          estado = Estado::ignorar_barras_autoridad_especial;
          ++p;
        } else {
          estado = Estado::relativo;
          --p;
        }
        break;

      case Estado::ruta_o_autoridad:
        if (c == '/') {
          estado = Estado::autoridad;
        } else {
          estado = Estado::ruta;
          --p;
        }
        break;

      case Estado::relativo:
        url.esquema = base->esquema;
        if (c == '/' || (url.especial() && c == '\\')) {
          estado = Estado::barra_relativa;
        } else {
          copiar_autoridad(url, *base);
          url.segmentos = base->segmentos;
          url.consulta = base->consulta;
          if (c == '?') {
            url.consulta = "";
            estado = Estado::consulta;
          } else if (c == '#') {
            url.fragmento = "";
            estado = Estado::fragmento;
          } else if (c != kFin) {
            url.consulta.reset();
            acortar_ruta(url);
            estado = Estado::ruta;
            --p;
          }
        }
        break;

      case Estado::barra_relativa:
        if (especial && (c == '/' || c == '\\')) {
          estado = Estado::ignorar_barras_autoridad_especial;
        } else if (c == '/') {
          estado = Estado::autoridad;
        } else {
          copiar_autoridad(url, *base);
          estado = Estado::ruta;
          --p;
        }
        break;

      case Estado::barras_autoridad_especial:
        estado = Estado::ignorar_barras_autoridad_especial;
        if (c == '/' && resto(p).starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case Estado::ignorar_barras_autoridad_especial:
        if (c != '/' && c != '\\') {
          estado = Estado::autoridad;
          --p;
        }
        break;

      case Estado::autoridad:
        if (c == '@') {
          if (arroba_vista) bufer.insert(0, "%40");
          arroba_vista = true;
          for (std::size_t i = 0; i < bufer.size(); ++i) {
            if (bufer[i] == ':' && !clave_vista) {
              clave_vista = true;
              continue;
            }
            codificar(std::string_view(bufer).substr(i, 1), Conjunto::usuario, clave_vista ? url.clave : url.usuario);
          }
          bufer.clear();
        } else if (fin_de_autoridad) {
          if (arroba_vista && bufer.empty()) return fallo("empty host");
          p -= static_cast<std::ptrdiff_t>(bufer.size()) + 1;
          bufer.clear();
          estado = Estado::anfitrion;
        } else {
          bufer += static_cast<char>(c);
        }
        break;

      case Estado::anfitrion:
        if (c == ':' && !dentro_de_corchetes) {
          if (bufer.empty()) return fallo("empty host");
          url.anfitrion = TOVIRA_INTENTAR(analizar_anfitrion(bufer, especial));
          bufer.clear();
          estado = Estado::puerto;
        } else if (fin_de_autoridad) {
          --p;
          if (especial && bufer.empty()) return fallo("empty host");
          url.anfitrion = TOVIRA_INTENTAR(analizar_anfitrion(bufer, especial));
          bufer.clear();
          estado = Estado::inicio_ruta;
        } else {
          if (c == '[') dentro_de_corchetes = true;
          if (c == ']') dentro_de_corchetes = false;
          bufer += static_cast<char>(c);
        }
        break;

      case Estado::puerto:
        if (c != kFin && es_digito(static_cast<char>(c))) {
          // Leading zeros are allowed; anything above 65535 fails, however long.
          valor_puerto = valor_puerto * 10 + static_cast<std::uint32_t>(c - '0');
          if (valor_puerto > 65535) return fallo("invalid port number");
          hay_puerto = true;
        } else if (fin_de_autoridad) {
          if (hay_puerto) {
            auto puerto = static_cast<std::uint16_t>(valor_puerto);
            if (puerto_por_defecto(url.esquema) == puerto) {
              url.puerto.reset();
            } else {
              url.puerto = puerto;
            }
          }
          estado = Estado::inicio_ruta;
          --p;
        } else {
          return fallo("invalid port number");
        }
        break;

      case Estado::fichero:
        url.esquema = "file";
        url.anfitrion = "";
        if (c == '/' || c == '\\') {
          estado = Estado::barra_fichero;
        } else if (base != nullptr && base->esquema == "file") {
          url.anfitrion = base->anfitrion;
          url.segmentos = base->segmentos;
          url.consulta = base->consulta;
          if (c == '?') {
            url.consulta = "";
            estado = Estado::consulta;
          } else if (c == '#') {
            url.fragmento = "";
            estado = Estado::fragmento;
          } else if (c != kFin) {
            url.consulta.reset();
            if (!empieza_por_letra_de_unidad(desde(p))) {
              acortar_ruta(url);
            } else {
              url.segmentos.clear();
            }
            estado = Estado::ruta;
            --p;
          }
        } else {
          estado = Estado::ruta;
          --p;
        }
        break;

      case Estado::barra_fichero:
        if (c == '/' || c == '\\') {
          estado = Estado::anfitrion_fichero;
        } else {
          if (base != nullptr && base->esquema == "file") {
            url.anfitrion = base->anfitrion;
            if (!empieza_por_letra_de_unidad(desde(p)) && !base->segmentos.empty() &&
                es_letra_de_unidad_normalizada(base->segmentos[0])) {
              url.segmentos.push_back(base->segmentos[0]);
            }
          }
          estado = Estado::ruta;
          --p;
        }
        break;

      case Estado::anfitrion_fichero:
        if (c == kFin || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (es_letra_de_unidad(bufer)) {
            // A drive letter where the host would be: it is the path's start.
            estado = Estado::ruta;
          } else if (bufer.empty()) {
            url.anfitrion = "";
            estado = Estado::inicio_ruta;
          } else {
            std::string anfitrion = TOVIRA_INTENTAR(analizar_anfitrion(bufer, true));
            url.anfitrion = anfitrion == "localhost" ? std::string() : std::move(anfitrion);
            bufer.clear();
            estado = Estado::inicio_ruta;
          }
        } else {
          bufer += static_cast<char>(c);
        }
        break;

      case Estado::inicio_ruta:
        if (especial) {
          estado = Estado::ruta;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.consulta = "";
          estado = Estado::consulta;
        } else if (c == '#') {
          url.fragmento = "";
          estado = Estado::fragmento;
        } else if (c != kFin) {
          estado = Estado::ruta;
          if (c != '/') --p;
        }
        break;

      case Estado::ruta:
        if (c == kFin || c == '/' || (especial && c == '\\') || c == '?' || c == '#') {
          const bool barra = c == '/' || (especial && c == '\\');
          if (son_dos_puntos(bufer)) {
            acortar_ruta(url);
            if (!barra) url.segmentos.emplace_back();
          } else if (es_un_punto(bufer)) {
            if (!barra) url.segmentos.emplace_back();
          } else {
            if (url.esquema == "file" && url.segmentos.empty() && es_letra_de_unidad(bufer)) bufer[1] = ':';
            url.segmentos.push_back(bufer);
          }
          bufer.clear();
          if (c == '?') {
            url.consulta = "";
            estado = Estado::consulta;
          } else if (c == '#') {
            url.fragmento = "";
            estado = Estado::fragmento;
          }
        } else {
          codificar(std::string_view(e).substr(p, 1), Conjunto::ruta, bufer);
        }
        break;

      case Estado::ruta_opaca:
        if (c == '?') {
          url.consulta = "";
          estado = Estado::consulta;
        } else if (c == '#') {
          url.fragmento = "";
          estado = Estado::fragmento;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded, so the
          // path never ends in a bare space once they are gone.
          const std::string_view r = resto(p);
          url.ruta_opaca += r.starts_with('?') || r.starts_with('#') ? "%20" : " ";
        } else if (c != kFin) {
          codificar(std::string_view(e).substr(p, 1), Conjunto::control_c0, url.ruta_opaca);
        }
        break;

      case Estado::consulta:
        if (c == '#' || c == kFin) {
          codificar(bufer, especial ? Conjunto::consulta_especial : Conjunto::consulta, *url.consulta);
          bufer.clear();
          if (c == '#') {
            url.fragmento = "";
            estado = Estado::fragmento;
          }
        } else {
          bufer += static_cast<char>(c);
        }
        break;

      case Estado::fragmento:
        if (c != kFin) codificar(std::string_view(e).substr(p, 1), Conjunto::fragmento, *url.fragmento);
        break;
    }
    if (p >= n) break;
  }
  return url;
}

}  // namespace tovira::url::detalle
