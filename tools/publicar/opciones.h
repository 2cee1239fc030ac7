// The command line of `publicar`.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "comun/resultado.h"
#include "publicar/publicacion.h"

namespace tovira::publicar {

// What the command line asks for: the usage text, or one publication.
struct Ayuda {};
using Orden = std::variant<Ayuda, Publicacion>;

// The usage text, ending in a line feed.
std::string uso();

// Reads the arguments after the program name. Each option is "--name value"
// or "--name=value"; "--argumento" may be repeated, every other option at
// most once. Fails with "opción desconocida: {}", "falta el valor de {}",
// "{} dada dos veces", "{} no es un número: «{}»" and "falta {}" (a required
// option); checks of the values themselves are `publicar`'s.
Resultado<Orden> leer_opciones(std::span<const std::string_view> argumentos);

}  // namespace tovira::publicar
