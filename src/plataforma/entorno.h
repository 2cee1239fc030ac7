// Environment variables of the process.
//
// The launcher reads its environment but never changes it, so these reads may
// run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovira::plataforma {

// The value of the variable `nombre` when it is set and its value is valid
// UTF-8 text; nothing when it is unset or its value is not valid UTF-8 (such
// a value counts as unset). A set but empty variable gives the empty text.
// A name that is empty or holds "=" or a NUL byte names no variable.
std::optional<std::string> leer_variable(std::string_view nombre);

// The value of the variable `nombre` exactly as stored, whatever its bytes;
// nothing when it is unset. For callers that word their own text about a
// value that is not valid UTF-8.
std::optional<std::string> leer_variable_en_bruto(std::string_view nombre);

}  // namespace tovira::plataforma
