#include "url/detalle/codificacion.h"

#include <cstdint>

namespace tovira::url::detalle {

namespace {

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
  static constexpr char cifras_hex[] = "0123456789ABCDEF";
  for (char c : texto) {
    auto b = static_cast<unsigned char>(c);
    if (en_conjunto(b, conjunto)) {
      salida += '%';
      salida += cifras_hex[b >> 4];
      salida += cifras_hex[b & 0xF];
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

bool es_hex(char c) { return es_digito(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int valor_hex(char c) {
  if (es_digito(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace tovira::url::detalle

namespace tovira::url {

using detalle::es_hex;
using detalle::valor_hex;

std::string descodificar_porcentajes(std::string_view texto) {
  std::string salida;
  salida.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size(); ++i) {
    if (texto[i] == '%' && i + 2 < texto.size() && es_hex(texto[i + 1]) && es_hex(texto[i + 2])) {
      salida += static_cast<char>(valor_hex(texto[i + 1]) * 16 + valor_hex(texto[i + 2]));
      i += 2;
    } else {
      salida += texto[i];
    }
  }
  return salida;
}

std::string utf8_saneado(std::string_view texto) {
  static constexpr std::string_view sustituto = "\xEF\xBF\xBD";
  std::string salida;
  salida.reserve(texto.size());
  std::size_t i = 0;
  const std::size_t n = texto.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(texto[k]); };
  while (i < n) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      salida += static_cast<char>(b);
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte.
    std::size_t largo = 0;
    unsigned char bajo = 0x80, alto = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      largo = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      largo = 3;
      if (b == 0xE0) bajo = 0xA0;
      if (b == 0xED) alto = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      largo = 4;
      if (b == 0xF0) bajo = 0x90;
      if (b == 0xF4) alto = 0x8F;
    }
    if (largo == 0) {
      salida += sustituto;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < largo && i + k < n; ++k) {
      unsigned char c = byte(i + k);
      unsigned char min = k == 1 ? bajo : 0x80, max = k == 1 ? alto : 0xBF;
      if (c < min || c > max) break;
    }
    if (k == largo) {
      salida.append(texto.substr(i, largo));
    } else {
      salida += sustituto;  // the maximal subpart is dropped as one
    }
    i += k;
  }
  return salida;
}

}  // namespace tovira::url
