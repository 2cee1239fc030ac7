/*
 * Maps each percent-encode set to its bytes, writes text with those bytes as %XX, and reads %XX
 * back into bytes. Private helpers nest the query, path and userinfo sets, each adding characters
 * to the one below, and en_conjunto selects among them. codificar and codificado apply that choice
 * byte by byte.
 */
#include "url/detalle/codificacion.h"

namespace tovira::url::detalle {

namespace {

// Everything outside printable ASCII falls in this set, so 0x7F and every byte of a multi-byte
// UTF-8 sequence are in all sets.
bool en_c0(unsigned char b) { return b < 0x20 || b > 0x7E; }

bool en_consulta(unsigned char b) {
  return en_c0(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}

bool en_ruta(unsigned char b) {
  return en_consulta(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}

bool en_usuario(unsigned char b) {
  return en_ruta(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
         (b >= '[' && b <= '^') || b == '|';
}

}  // namespace

bool en_conjunto(unsigned char b, Conjunto conjunto) {
  switch (conjunto) {
    case Conjunto::control_c0:
      return en_c0(b);
    case Conjunto::fragmento:
      return en_c0(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case Conjunto::consulta:
      return en_consulta(b);
    case Conjunto::consulta_especial:
      return en_consulta(b) || b == '\'';
    case Conjunto::ruta:
      return en_ruta(b);
    case Conjunto::usuario:
      return en_usuario(b);
    case Conjunto::componente:
      return en_usuario(b) || (b >= '$' && b <= '&') || b == '+' || b == ',';
  }
  return true;
}

void codificar(std::string_view texto, Conjunto conjunto, std::string& salida) {
  for (char c : texto) {
    auto b = static_cast<unsigned char>(c);
    // Example: '#' is encoded in the query set but passes unchanged in the fragment set, which
    // lacks it.
    if (en_conjunto(b, conjunto)) {
      salida += '%';
      salida += cifra_hex(b >> 4, Letras::mayusculas);
      salida += cifra_hex(b, Letras::mayusculas);
    } else {
      salida += c;
    }
  }
}

std::string codificado(std::string_view texto, Conjunto conjunto) {
  std::string salida;
  codificar(texto, conjunto, salida);
  return salida;
}

}  // namespace tovira::url::detalle

namespace tovira::url {

std::string descodificar_porcentajes(std::string_view texto) {
  std::string salida;
  salida.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size(); ++i) {
    // A "%" without two following hex digits is copied as is, as in "%4g" or a trailing "%4".
    if (texto[i] == '%' && i + 2 < texto.size() && es_hex(texto[i + 1]) && es_hex(texto[i + 2])) {
      salida += static_cast<char>(valor_hex(texto[i + 1]) * 16 + valor_hex(texto[i + 2]));
      // Together with the loop's own increment this skips all three characters, so "%41" gives
      // "A".
      i += 2;
    } else {
      salida += texto[i];
    }
  }
  return salida;
}

}  // namespace tovira::url
