/*
 * Reads the process's environment: the raw read checks the name and copies the value, and the
 * checked read also drops a value that is not valid UTF-8.
 */
#include "plataforma/entorno.h"

#include <cstdlib>

#include "comun/texto.h"

namespace tovira::plataforma {

std::optional<std::string> leer_variable_en_bruto(std::string_view nombre) {
  // getenv takes a C string, so an embedded NUL would cut the name short.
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
