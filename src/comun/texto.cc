#include "comun/texto.h"

#include <algorithm>

namespace tovira {

namespace {

struct Paso {
  std::size_t largo;  // bytes taken: the sequence, or its maximal ill-formed subpart
  bool valido;
};

// The sequence that starts at `i`. The narrowed ranges of the second byte are
// what exclude overlong forms, surrogates and code points above U+10FFFF
// (Unicode Table 3-7); an ill-formed sequence ends at the first byte that
// cannot continue it, so that byte starts the next step.
Paso paso_utf8(std::string_view texto, std::size_t i) {
  const auto b = static_cast<std::uint8_t>(texto[i]);
  if (b < 0x80) return {1, true};
  std::size_t largo = 0;
  std::uint8_t bajo = 0x80, alto = 0xBF;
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
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  for (; k < largo && i + k < texto.size(); ++k) {
    const auto c = static_cast<std::uint8_t>(texto[i + k]);
    if (c < (k == 1 ? bajo : 0x80) || c > (k == 1 ? alto : 0xBF)) break;
  }
  return {k, k == largo};
}

}  // namespace

bool es_utf8_valido(std::string_view texto) {
  for (std::size_t i = 0; i < texto.size();) {
    const Paso paso = paso_utf8(texto, i);
    if (!paso.valido) return false;
    i += paso.largo;
  }
  return true;
}

std::string utf8_saneado(std::string_view texto) {
  static constexpr std::string_view sustituto = "\xEF\xBF\xBD";
  std::string salida;
  salida.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size();) {
    const Paso paso = paso_utf8(texto, i);
    salida.append(paso.valido ? texto.substr(i, paso.largo) : sustituto);
    i += paso.largo;
  }
  return salida;
}

std::string texto_de_ruta(const std::filesystem::path& ruta) { return utf8_saneado(ruta.native()); }

bool es_ascii(std::string_view texto) {
  return std::all_of(texto.begin(), texto.end(), [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
}

std::string minusculas_ascii(std::string_view texto) {
  std::string bajas(texto);
  for (char& c : bajas) c = minuscula_ascii(c);
  return bajas;
}

bool igual_sin_mayusculas(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return minuscula_ascii(x) == minuscula_ascii(y); });
}

bool empieza_sin_mayusculas(std::string_view texto, std::string_view prefijo) {
  return texto.size() >= prefijo.size() && igual_sin_mayusculas(texto.substr(0, prefijo.size()), prefijo);
}

bool sha256_valido(std::string_view sha256) {
  return sha256.size() == 64 &&
         std::all_of(sha256.begin(), sha256.end(), [](char c) { return es_digito(c) || (c >= 'a' && c <= 'f'); });
}

}  // namespace tovira
