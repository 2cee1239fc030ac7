// Percent-encoding and the UTF-8 clean-up the parser works on.
#pragma once

#include <string>
#include <string_view>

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
using url::utf8_saneado;

bool es_hex(char c);
int valor_hex(char c);
inline bool es_digito(char c) { return c >= '0' && c <= '9'; }
inline bool es_letra(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char minuscula(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace tovira::url::detalle
