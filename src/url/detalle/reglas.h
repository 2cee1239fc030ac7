// Small rules the parser's states apply.
#pragma once

#include <string>
#include <string_view>

#include "url/detalle/registro.h"

namespace tovira::url::detalle {

// The input as the parser reads it: leading and trailing C0 controls and
// spaces removed, then every tab and newline, ill-formed UTF-8 replaced.
std::string preparar(std::string_view entrada);

// A letter and ":" or "|" ("C|"); normalized: only with ":".
bool es_letra_de_unidad(std::string_view s);
bool es_letra_de_unidad_normalizada(std::string_view s);
// A drive letter, then nothing or one of "/", "\", "?", "#".
bool empieza_por_letra_de_unidad(std::string_view s);

// "." and ".." also written with "%2e" in either case.
bool es_un_punto(std::string_view s);
bool son_dos_puntos(std::string_view s);

// Drops the last path segment, except a lone drive letter of a file URL.
void acortar_ruta(RegistroUrl& url);
// User name, password, host and port of `base`.
void copiar_autoridad(RegistroUrl& url, const RegistroUrl& base);

}  // namespace tovira::url::detalle
