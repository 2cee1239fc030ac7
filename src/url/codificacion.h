// Percent-decoding and UTF-8 repair: the URL parser's own, and the ones the
// rest of the program uses on URL parts (credentials, page request paths) and
// on text that must reach a reader as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tovira::url {

// Percent-decoding: "%" with two hexadecimal digits (either case) becomes that
// byte; any other "%" stays as it is. The result may be any bytes.
std::string descodificar_porcentajes(std::string_view texto);

// `texto` with every ill-formed UTF-8 sequence replaced by U+FFFD, one per
// maximal ill-formed subpart (a truncated sequence is one replacement; a
// surrogate, an overlong form or a byte that cannot start a sequence is one
// per byte).
std::string utf8_saneado(std::string_view texto);

}  // namespace tovira::url
