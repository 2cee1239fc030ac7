// The writing half of the declared JSON form: a record's value tree and its
// two texts.
#include <charconv>
#include <cmath>
#include <system_error>

#include "documentos/json_escritor.h"

namespace tovira::esquema {

namespace {

constexpr auto reemplazar = nlohmann::ordered_json::error_handler_t::replace;

// The shortest text that reads back as `valor`, with ".0" added to a whole
// value so that it always reads as a floating-point number.
void anadir_real(double valor, std::string& salida) {
  if (!std::isfinite(valor)) {
    salida += "null";
    return;
  }
  char texto[64];
  const auto [fin, error] = std::to_chars(texto, texto + sizeof texto, valor);
  if (error != std::errc()) {  // cannot happen: 64 characters always suffice
    salida += "null";
    return;
  }
  std::string cifra(texto, fin);
  if (cifra.find_first_of(".e") == std::string::npos) {
    cifra += ".0";
  } else if (cifra.find('.') == std::string::npos && valor == std::trunc(valor)) {
    // A large whole value in exponent form ("1e+20") keeps a fraction part too.
    cifra.insert(cifra.find('e'), ".0");
  }
  salida += cifra;
}

// The compact text, as the library writes it except for doubles, whose own
// text does not keep a fraction part on every whole value.
void anadir_compacto(const nlohmann::ordered_json& j, std::string& salida) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      salida += '{';
      bool primero = true;
      for (const auto& [clave, valor] : j.items()) {
        if (!primero) salida += ',';
        primero = false;
        salida += nlohmann::ordered_json(clave).dump(-1, ' ', false, reemplazar);
        salida += ':';
        anadir_compacto(valor, salida);
      }
      salida += '}';
      return;
    }
    case nlohmann::ordered_json::value_t::array: {
      salida += '[';
      bool primero = true;
      for (const auto& valor : j) {
        if (!primero) salida += ',';
        primero = false;
        anadir_compacto(valor, salida);
      }
      salida += ']';
      return;
    }
    case nlohmann::ordered_json::value_t::number_float:
      anadir_real(j.get<double>(), salida);
      return;
    default:
      salida += j.dump(-1, ' ', false, reemplazar);
      return;
  }
}

}  // namespace

nlohmann::ordered_json registro_a_json(const Tipo& tipo, const void* valor) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const Campo& c : tipo.estructura().campos) {
    const Tipo& t = c.tipo();
    j[std::string(c.clave)] = t.a_json(t, c.en_const(valor));
  }
  return j;
}

nlohmann::ordered_json escalar_a_json(const Tipo& tipo, const void* valor) {
  switch (tipo.clase) {
    case Clase::texto: return *static_cast<const std::string*>(valor);
    case Clase::natural64: return *static_cast<const std::uint64_t*>(valor);
    case Clase::natural32: return *static_cast<const std::uint32_t*>(valor);
    case Clase::booleano: return *static_cast<const bool*>(valor);
    case Clase::real: return *static_cast<const double*>(valor);
    default: return nullptr;
  }
}

nlohmann::ordered_json libre_a_json(const Tipo&, const void* valor) {
  return nlohmann::ordered_json(*static_cast<const nlohmann::json*>(valor));
}

std::string texto_bonito(const nlohmann::ordered_json& j) { return j.dump(2, ' ', false, reemplazar); }

std::string texto_compacto(const nlohmann::ordered_json& j) {
  std::string salida;
  anadir_compacto(j, salida);
  return salida;
}

}  // namespace tovira::esquema
