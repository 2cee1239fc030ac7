// The format tags of the catalogue and of a version document, and the checks
// each passes before the launcher uses it (the file index has its own,
// documentos/validar_indice.h). The launcher checks what it fetches with them;
// the publishing tool checks what it writes, so it never publishes a document
// the launcher would refuse.
#pragma once

#include <string_view>

#include "comun/resultado.h"
#include "documentos/registros.h"

namespace tovira {

inline constexpr std::string_view formato_catalogo = "rirozurozaz.catalogo/1";
inline constexpr std::string_view formato_version = "rirozurozaz.version-escritorio/1";

// The checks of a catalogue, in order: "el catálogo no es
// rirozurozaz.catalogo/1" (format tag, byte for byte), "el catálogo no trae
// juegos", then `comprobar_juego` of each game in document order.
Resultado<void> comprobar_catalogo(const Catalogo& catalogo);

// The first of those checks alone, for a catalogue that may still hold no
// game (the publishing tool's, before it adds one): "{que} no es
// rirozurozaz.catalogo/1", `que` naming the catalogue as the caller's text
// does.
Resultado<void> comprobar_formato_catalogo(const Catalogo& catalogo, std::string_view que = "el catálogo");

// One game of a catalogue: its id follows the game id rule and its name is
// not empty; else "juego sin id o sin nombre: «{}»" with the id as received.
Resultado<void> comprobar_juego(const Juego& juego);

// The checks of a version document, in order: "version.json no es
// rirozurozaz.version-escritorio/1" (format tag, byte for byte),
// "version.json: código o mínimo no válidos" (`codigo` 0, or `minimo` above
// it), "version.json: ejecutable no válido" (`ejecutable` fails
// `ruta_relativa_segura`). Other members are not looked at.
Resultado<void> comprobar_version_publicada(const VersionPublicada& version);

}  // namespace tovira
