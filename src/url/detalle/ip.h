// IPv4 and IPv6 addresses inside hosts.
#pragma once

#include <string>
#include <string_view>

#include "comun/resultado.h"

namespace tovira::url::detalle {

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
