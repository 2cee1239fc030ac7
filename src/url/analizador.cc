// The basic URL parser (without state override), one state per case below.
// It works on bytes of valid UTF-8: every code point the states look at is
// ASCII, and a non-ASCII code point is copied or percent-encoded whole.
//
// Each case names its state as the URL Standard does and the steps of that
// state it carries out. Steps that only apply with a state override are left
// out everywhere, and so are validation errors that do not stop the parse;
// a validation error that does stop it returns its text.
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

constexpr int fin_de_entrada = -1;

}  // namespace

Resultado<RegistroUrl> analizar_registro(std::string_view texto, const RegistroUrl* base) {
  // Before the state machine: leading and trailing C0 control or space
  // removed, every ASCII tab or newline removed (and ill-formed UTF-8
  // repaired, as the input is bytes).
  const std::string e = preparar(texto);
  const auto n = static_cast<std::ptrdiff_t>(e.size());
  RegistroUrl url;
  Estado estado = Estado::inicio_esquema;
  std::string bufer;
  bool arroba_vista = false, dentro_de_corchetes = false, clave_vista = false;
  std::uint32_t valor_puerto = 0;
  bool hay_puerto = false;

  auto resto = [&](std::ptrdiff_t p) { return p + 1 < n ? std::string_view(e).substr(p + 1) : std::string_view(); };
  auto desde = [&](std::ptrdiff_t p) { return p < n ? std::string_view(e).substr(p) : std::string_view(); };

  // The pointer `p` is a byte index; `c` is the byte there, or fin_de_entrada for the
  // EOF code point. One run of the machine per turn; after a run that ends
  // on EOF the parse is over, otherwise the pointer moves on by one.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(e[p]) : fin_de_entrada;
    const bool especial = url.especial();
    // EOF, "/", "?", "#", and "\" in special URLs: the end of an authority.
    const bool fin_de_autoridad = c == fin_de_entrada || c == '/' || c == '?' || c == '#' || (especial && c == '\\');
    switch (estado) {
      // Scheme start state, steps 1 and 2.
      case Estado::inicio_esquema:
        if (c != fin_de_entrada && es_letra(static_cast<char>(c))) {
          bufer += minuscula(static_cast<char>(c));
          estado = Estado::esquema;
        } else {
          estado = Estado::sin_esquema;
          --p;
        }
        break;

      // Scheme state, steps 1 to 3: step 2's "set url's scheme to buffer"
      // and its branches 5 to 9 (file; special with a base of the same
      // scheme; special; "/" next; opaque path), then step 3's start over
      // (p = -1 makes the next turn start at the first code point).
      case Estado::esquema:
        if (c != fin_de_entrada && (es_letra(static_cast<char>(c)) || es_digito(static_cast<char>(c)) || c == '+' ||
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

      // No scheme state, steps 1 to 4. Step 1's failure has two texts: no
      // base at all, or a base with an opaque path.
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

      // Special relative or authority state, steps 1 and 2.
      case Estado::especial_relativo_o_autoridad:
        if (c == '/' && resto(p).starts_with('/')) {
          estado = Estado::ignorar_barras_autoridad_especial;
          ++p;
        } else {
          estado = Estado::relativo;
          --p;
        }
        break;

      // Path or authority state, steps 1 and 2.
      case Estado::ruta_o_autoridad:
        if (c == '/') {
          estado = Estado::autoridad;
        } else {
          estado = Estado::ruta;
          --p;
        }
        break;

      // Relative state, steps 2 to 5 (step 1 is an assertion: a file base
      // goes to the file state instead). Steps 3 and 4 ("/", or "\" in a
      // special URL) are one test; step 5.1 copies the base's credentials,
      // host and port, path and query.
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
          } else if (c != fin_de_entrada) {
            url.consulta.reset();
            acortar_ruta(url);
            estado = Estado::ruta;
            --p;
          }
        }
        break;

      // Relative slash state, steps 1 to 3.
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

      // Special authority slashes state, steps 1 and 2.
      case Estado::barras_autoridad_especial:
        estado = Estado::ignorar_barras_autoridad_especial;
        if (c == '/' && resto(p).starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      // Special authority ignore slashes state, step 1 (step 2 is only a
      // validation error).
      case Estado::ignorar_barras_autoridad_especial:
        if (c != '/' && c != '\\') {
          estado = Estado::autoridad;
          --p;
        }
        break;

      // Authority state, steps 1 to 3: "@" (step 1: "%40" for an earlier
      // "@", then the buffer split at its first ":" into username and
      // password, each byte encoded with the userinfo set), the end of the
      // authority (step 2: back to its start, in the host state), and any
      // other code point (step 3).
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
          if (arroba_vista && bufer.empty()) return fallo(error_host_vacio);
          p -= static_cast<std::ptrdiff_t>(bufer.size()) + 1;
          bufer.clear();
          estado = Estado::anfitrion;
        } else {
          bufer += static_cast<char>(c);
        }
        break;

      // Host state, steps 2 to 4: ":" outside brackets ends the host and a
      // port follows (step 2); the end of the authority ends the host and
      // the path starts (step 3); anything else is kept, brackets tracked
      // (step 4). Host parsing is analizar_anfitrion. Step 1 is for a state
      // override.
      case Estado::anfitrion:
        if (c == ':' && !dentro_de_corchetes) {
          if (bufer.empty()) return fallo(error_host_vacio);
          url.anfitrion = TOVIRA_INTENTAR(analizar_anfitrion(bufer, especial));
          bufer.clear();
          estado = Estado::puerto;
        } else if (fin_de_autoridad) {
          --p;
          if (especial && bufer.empty()) return fallo(error_host_vacio);
          url.anfitrion = TOVIRA_INTENTAR(analizar_anfitrion(bufer, especial));
          bufer.clear();
          estado = Estado::inicio_ruta;
        } else {
          if (c == '[') dentro_de_corchetes = true;
          if (c == ']') dentro_de_corchetes = false;
          bufer += static_cast<char>(c);
        }
        break;

      // Port state, steps 1 to 3. The digits are added up as they come
      // rather than kept in the buffer, so step 2.1.2's "greater than
      // 2^16 - 1" fails as soon as the value is; step 2.1.3 drops the
      // scheme's default port.
      case Estado::puerto:
        if (c != fin_de_entrada && es_digito(static_cast<char>(c))) {
          // Leading zeros are allowed; anything above 65535 fails, however long.
          valor_puerto = valor_puerto * 10 + static_cast<std::uint32_t>(c - '0');
          if (valor_puerto > 65535) return fallo(error_puerto);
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
          return fallo(error_puerto);
        }
        break;

      // File state, steps 1 to 5: scheme "file" and an empty host; "/" or
      // "\" (step 3); with a file base (step 4), its host, path and query,
      // the path shortened unless what is left starts with a Windows drive
      // letter, which empties it instead (step 4.4); otherwise the path
      // state (step 5).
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
          } else if (c != fin_de_entrada) {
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

      // File slash state, steps 1 and 2: with a file base, its host, and its
      // first path segment when that is a normalized Windows drive letter
      // and what is left does not start with one (step 2.1).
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

      // File host state, steps 1 and 2: at the end of the host, a Windows
      // drive letter in the buffer goes to the path state with the buffer
      // kept (step 1.1); an empty buffer is an empty host (step 1.2); any
      // other is host-parsed as a special URL's, "localhost" becoming the
      // empty host (step 1.3).
      case Estado::anfitrion_fichero:
        if (c == fin_de_entrada || c == '/' || c == '\\' || c == '?' || c == '#') {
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

      // Path start state, steps 1 to 4 (step 5 is for a state override).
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
        } else if (c != fin_de_entrada) {
          estado = Estado::ruta;
          if (c != '/') --p;
        }
        break;

      // Path state, steps 1 and 2: at the end of a segment (step 1), ".."
      // shortens the path (1.2), "." adds nothing (1.3), and any other
      // segment is appended, a file URL's first segment that is a Windows
      // drive letter taking ":" as its second code point (1.4); "?" and "#"
      // then start the query or fragment (1.6, 1.7). Any other code point is
      // encoded with the path set into the buffer (2.3). The "." and ".."
      // tests take their percent-encoded spellings too.
      case Estado::ruta:
        if (c == fin_de_entrada || c == '/' || (especial && c == '\\') || c == '?' || c == '#') {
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

      // Opaque path state, steps 1 to 4: "?" and "#" start the query or
      // fragment; a space is "%20" right before either, else a space (step
      // 3); any other code point is encoded with the C0 control set.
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
        } else if (c != fin_de_entrada) {
          codificar(std::string_view(e).substr(p, 1), Conjunto::control_c0, url.ruta_opaca);
        }
        break;

      // Query state, steps 2 and 3: the buffer is encoded at "#" or EOF with
      // the special-query set in special URLs and the query set in others
      // (step 2). The encoding is always UTF-8, so step 1 has nothing to do.
      case Estado::consulta:
        if (c == '#' || c == fin_de_entrada) {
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

      // Fragment state, step 1: every code point encoded with the fragment
      // set.
      case Estado::fragmento:
        if (c != fin_de_entrada) codificar(std::string_view(e).substr(p, 1), Conjunto::fragmento, *url.fragmento);
        break;
    }
    if (p >= n) break;
  }
  return url;
}

}  // namespace tovira::url::detalle
