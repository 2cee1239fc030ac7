// Reading a declared record (documentos/json_esquema.h) from a whole
// document.
//
// Reading rules (both entries): exactly one JSON value with only space, tab,
// line feed or carriage return around it; no byte-order mark; a record from an
// object (declared key twice fails, undeclared keys skipped with their value,
// a required key missing fails, null accepted only by std::optional, which it
// empties) or from an array of its
// values in declaration order (shorter only when the missing tail is optional,
// never longer); integers without sign, fraction or exponent within the
// field's width; a double from any number; a bool only from true or false;
// texts only from strings; a map's repeated key keeps its last
// value; the 128th level of nesting fails; strings must be valid UTF-8. The
// error texts are the reader's own, in English, with line and column; they are
// meant for logs, never for users.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "comun/resultado.h"
#include "documentos/json_esquema.h"

namespace tovira::esquema {

// Reads the whole of `entrada` into `*destino` (a value-initialised object of
// type `tipo`). Fails with the reader's own text; `*destino` is then partial
// and must be dropped.
Resultado<void> leer(std::string_view entrada, void* destino, const Tipo& tipo);

}  // namespace tovira::esquema

namespace tovira {

// The record read from a whole received document. Strings must be valid UTF-8.
// Fails with the JSON reader's own text (what was wrong, line and column).
template <class T>
Resultado<T> leer_de_bytes(std::string_view bytes) {
  T valor{};
  TOVIRA_ASEGURAR(esquema::leer(bytes, &valor, esquema::tipo_de<T>()));
  return valor;
}

// A free JSON value under the same document rules (strict, no byte-order
// mark, 127 levels at most, only white space around it); a key repeated in an
// object keeps its last value.
inline Resultado<nlohmann::json> leer_json_libre(std::string_view bytes) {
  return leer_de_bytes<nlohmann::json>(bytes);
}

}  // namespace tovira
