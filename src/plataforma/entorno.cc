#include "plataforma/entorno.h"

#include <cstdint>
#include <cstdlib>

namespace tovira::plataforma {

bool es_utf8_valido(std::string_view texto) {
  std::size_t i = 0;
  const std::size_t n = texto.size();
  while (i < n) {
    const auto b0 = static_cast<std::uint8_t>(texto[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in;
    // the narrowed ranges are what exclude overlong forms, surrogates and
    // code points above U+10FFFF (Unicode Table 3-7).
    std::size_t largo;
    std::uint8_t min2 = 0x80;
    std::uint8_t max2 = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      largo = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      largo = 3;
      if (b0 == 0xE0) min2 = 0xA0;
      if (b0 == 0xED) max2 = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      largo = 4;
      if (b0 == 0xF0) min2 = 0x90;
      if (b0 == 0xF4) max2 = 0x8F;
    } else {
      return false;
    }
    if (n - i < largo) return false;
    const auto b1 = static_cast<std::uint8_t>(texto[i + 1]);
    if (b1 < min2 || b1 > max2) return false;
    for (std::size_t k = 2; k < largo; ++k) {
      const auto b = static_cast<std::uint8_t>(texto[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += largo;
  }
  return true;
}

std::optional<std::string> leer_variable_en_bruto(std::string_view nombre) {
  if (nombre.empty() || nombre.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string nombre_c(nombre);
  const char* valor = std::getenv(nombre_c.c_str());
  if (valor == nullptr) return std::nullopt;
  return std::string(valor);
}

std::optional<std::string> leer_variable(std::string_view nombre) {
  auto valor = leer_variable_en_bruto(nombre);
  if (valor && !es_utf8_valido(*valor)) return std::nullopt;
  return valor;
}

}  // namespace tovira::plataforma
