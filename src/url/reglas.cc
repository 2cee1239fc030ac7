// Small rules of the parser: input clean-up, Windows drive letters, dot
// segments, path shortening and the special schemes.
#include "url/detalle/reglas.h"

#include "url/detalle/codificacion.h"

namespace tovira::url::detalle {

namespace {

// Bytes up to 0x20 are every C0 control and the space, the characters trimmed from both ends.
bool es_c0_o_espacio(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

std::string preparar(std::string_view entrada) {
  while (!entrada.empty() && es_c0_o_espacio(entrada.front())) entrada.remove_prefix(1);
  while (!entrada.empty() && es_c0_o_espacio(entrada.back())) entrada.remove_suffix(1);
  std::string limpia;
  limpia.reserve(entrada.size());
  for (char c : entrada) {
    // Tab and newline are removed anywhere, after the trimming. utf8_saneado then repairs the
    // text, so later steps see well-formed UTF-8.
    if (c != '\t' && c != '\n' && c != '\r') limpia += c;
  }
  return utf8_saneado(limpia);
}

bool es_letra_de_unidad(std::string_view s) {
  return s.size() == 2 && es_letra(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool es_letra_de_unidad_normalizada(std::string_view s) {
  return s.size() == 2 && es_letra(s[0]) && s[1] == ':';
}

bool empieza_por_letra_de_unidad(std::string_view s) {
  // Example: "C:/x" and "c|" qualify, but "C:x" does not, because the third character must end the
  // drive letter.
  if (s.size() < 2 || !es_letra_de_unidad(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The comparison ignores case, so "%2E" counts too.
bool es_un_punto(std::string_view s) { return s == "." || igual_sin_mayusculas(s, "%2e"); }

bool son_dos_puntos(std::string_view s) {
  return s == ".." || igual_sin_mayusculas(s, ".%2e") || igual_sin_mayusculas(s, "%2e.") ||
         igual_sin_mayusculas(s, "%2e%2e");
}

void acortar_ruta(RegistroUrl& url) {
  // Only the colon spelling is kept. A lone "C|" segment is dropped like any other.
  if (url.esquema == "file" && url.segmentos.size() == 1 && es_letra_de_unidad_normalizada(url.segmentos[0])) {
    return;
  }
  // An empty path stays empty.
  if (!url.segmentos.empty()) url.segmentos.pop_back();
}

void copiar_autoridad(RegistroUrl& url, const RegistroUrl& base) {
  url.usuario = base.usuario;
  url.clave = base.clave;
  url.anfitrion = base.anfitrion;
  url.puerto = base.puerto;
}

bool RegistroUrl::especial() const { return esquema_especial(esquema); }

bool esquema_especial(std::string_view e) {
  return e == "ftp" || e == "file" || e == "http" || e == "https" || e == "ws" || e == "wss";
}

std::optional<std::uint16_t> puerto_por_defecto(std::string_view e) {
  if (e == "ftp") return 21;
  if (e == "http" || e == "ws") return 80;
  if (e == "https" || e == "wss") return 443;
  // file and every non-special scheme have no default port.
  return std::nullopt;
}

}  // namespace tovira::url::detalle
