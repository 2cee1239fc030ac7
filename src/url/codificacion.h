// Percent-decoding: the URL parser's own, and the one the rest of the program
// uses on URL parts (credentials, page request paths).
#pragma once

#include <string>
#include <string_view>

namespace tovira::url {

// Percent-decoding: "%" with two hexadecimal digits (either case) becomes that
// byte; any other "%" stays as it is. The result may be any bytes.
std::string descodificar_porcentajes(std::string_view texto);

}  // namespace tovira::url
