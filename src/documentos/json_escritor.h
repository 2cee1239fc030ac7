// Writing a declared record (documentos/json_esquema.h): its JSON value and
// the two texts, the stored-file form and the answer form.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "documentos/json_esquema.h"

namespace tovira::esquema {

std::string texto_bonito(const nlohmann::ordered_json& j);
std::string texto_compacto(const nlohmann::ordered_json& j);

}  // namespace tovira::esquema

namespace tovira {

// The record as a JSON value with its members in declaration order and maps in
// byte order of their keys, to be embedded in bigger answers.
template <class T>
nlohmann::ordered_json a_json(const T& valor) {
  const esquema::Tipo& t = esquema::tipo_de<T>();
  return t.a_json(t, &valor);
}

// The stored-file form: two spaces of indentation, line feeds only, [] and {}
// for empty containers, no final line feed. Bytes that are not valid UTF-8
// come out as U+FFFD (a record read by this module never holds any).
template <class T>
std::string escribir_bonito(const T& valor) {
  return esquema::texto_bonito(a_json(valor));
}

// The answer and event form: the same text without any white space, a double
// in the shortest form that reads back as the same value, with a fraction
// part also when whole ("0.0", "1.0e+20"), null when not finite.
template <class T>
std::string escribir_compacto(const T& valor) {
  return esquema::texto_compacto(a_json(valor));
}

}  // namespace tovira
