// Percent-encoding and the UTF-8 clean-up the parser works on.
#pragma once

#include <string>
#include <string_view>

#include "comun/texto.h"
#include "url/codificacion.h"

namespace tovira::url::detalle {

// The percent-encode sets, each a superset of the one before it except where
// noted: C0 control, fragment (C0 control + space " < > `), query (C0
// control + space " # < >), special-query (query + '), path (query + ? ^ ` {
// }), userinfo (path + / : ; = @ [ \ ] |), component (userinfo + $ % & + ,).
enum class Conjunto { control_c0, fragmento, consulta, consulta_especial, ruta, usuario, componente };

bool en_conjunto(unsigned char byte, Conjunto conjunto);

// Appends `texto` (valid UTF-8) to `salida`, every byte of the set written as
// "%XX" with upper-case hexadecimal digits. Bytes above 0x7E are in every set.
void codificar(std::string_view texto, Conjunto conjunto, std::string& salida);
std::string codificado(std::string_view texto, Conjunto conjunto);

// The parser decodes (url/codificacion.h) and works on repaired UTF-8, so it
// sees scalar values only.
using url::descodificar_porcentajes;
using tovira::utf8_saneado;

// The shared ASCII rules (comun/texto.h) under the names the parser uses.
using tovira::es_ascii;
using tovira::es_digito;
using tovira::es_hex;
using tovira::valor_hex;
inline constexpr bool es_letra(char c) { return es_letra_ascii(c); }
inline constexpr char minuscula(char c) { return minuscula_ascii(c); }

}  // namespace tovira::url::detalle
