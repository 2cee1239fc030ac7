// IPv4 and IPv6 addresses inside hosts.
#pragma once

#include <string>
#include <string_view>

#include "comun/resultado.h"

namespace tovira::url::detalle {

// The texts of a malformed address, also given by the host parser before it
// calls the readers below (an IPv6 host without its closing bracket).
inline constexpr std::string_view ipv4_mala = "invalid IPv4 address";
inline constexpr std::string_view ipv6_mala = "invalid IPv6 address";

// True when the last label (a final empty label aside) is all digits or
// parses as an IPv4 number ("0x" and hexadecimal digits included): such a
// domain must be an IPv4 address.
bool termina_en_numero(std::string_view dominio);

// An IPv4 address in any numeric form (1 to 4 parts, each decimal, octal with
// a leading 0 or hexadecimal with 0x), serialized in dotted decimal.
// Fails with "invalid IPv4 address".
Resultado<std::string> analizar_ipv4(std::string_view texto);

// An IPv6 address (without brackets), compressed and embedded-IPv4 forms
// included, serialized in brackets in its shortest form.
// Fails with "invalid IPv6 address".
Resultado<std::string> analizar_ipv6(std::string_view texto);

}  // namespace tovira::url::detalle
