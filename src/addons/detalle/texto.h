// Joining the pieces of an error text (this compiler has no std::format).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tovira::addons::detalle {

inline std::string juntar(std::initializer_list<std::string_view> trozos) {
  std::size_t largo = 0;
  for (std::string_view t : trozos) largo += t.size();
  std::string r;
  r.reserve(largo);
  for (std::string_view t : trozos) r.append(t);
  return r;
}

}  // namespace tovira::addons::detalle
