// The game id rule. A kept catalogue only holds ids that pass it, so an id
// can name the game's folder under the games root without further checks;
// commands that take an id without consulting the catalogue test it first.
#pragma once

#include <string_view>

namespace tovira {

// True for 2 to 32 bytes, each one of "a" to "z", "0" to "9" or "-".
[[nodiscard]] constexpr bool id_de_juego_valido(std::string_view id) {
  if (id.size() < 2 || id.size() > 32) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace tovira
