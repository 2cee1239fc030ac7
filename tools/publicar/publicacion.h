// Publishing one build of a game into a web root, in the layout the launcher
// reads (paths below are relative to <raiz>/descargas/escritorio):
//
//   catalogo.json                                the game catalogue
//   juegos/<id>/<plataforma>/version.json        the version document
//   juegos/<id>/<plataforma>/indices/<codigo>.json  the file index of the build
//   objetos/<first two hex>/<sha256>             one object per distinct content
//
// The catalogue entry's `plataformas` maps the platform to
// "juegos/<id>/<plataforma>/version.json" (relative to the catalogue) and the
// version document's `indice` is "indices/<codigo>.json" (relative to the
// version document). Objects are addressed from the host's root, so the web
// root must be served at "/". Older indexes and objects stay, so a client in
// the middle of an install of the previous build still finds its files.
//
// Every document is written beside its final name with ".nuevo" appended and
// renamed over it, after the objects it refers to are in place, so a server
// reading the tree never sees a half-written document or a dangling reference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "comun/resultado.h"
#include "documentos/registros.h"
#include "plataforma/plataforma.h"

namespace tovira::publicar {

// How a file gets into the object store.
enum class Colocacion {
  // A hard link to the game file when both are on one volume, else a copy.
  // A game file edited in place afterwards changes the published object too:
  // replace game files (write a new file, rename it) instead of rewriting them.
  enlazar_o_copiar,
  // Always an independent copy.
  copiar,
};

// What to publish.
struct Publicacion {
  std::filesystem::path carpeta;  // the game's files, every regular file below it
  std::filesystem::path raiz;     // the web root
  std::string id;                 // the game id rule: 2 to 32 of a-z, 0-9, "-"
  std::string nombre;             // not empty
  // 1 to 32 of a-z, 0-9, "-"; by default the key this build of the launcher looks up.
  std::string plataforma{plataforma::nombre_plataforma};
  std::uint64_t codigo = 0;       // not 0
  std::uint64_t minimo = 0;       // not above `codigo`
  std::string version;            // free text
  std::string ejecutable;         // the `ruta` of one of the files
  std::string contenido;
  std::string notas;
  std::string lema;
  std::string web;
  std::string noticias;
  std::string mundo;  // world-status address relative to the catalogue; empty: none
  std::vector<std::string> argumentos;
  std::string nombre_catalogo;  // empty: the catalogue keeps its name
  Colocacion colocacion = Colocacion::enlazar_o_copiar;
};

// What was written.
struct Publicado {
  std::filesystem::path ruta_catalogo;
  std::filesystem::path ruta_version;
  std::filesystem::path ruta_indice;
  VersionPublicada version;
  Indice indice;
  Juego juego;                      // the catalogue entry as written
  std::uint64_t objetos = 0;        // distinct contents of the build
  std::uint64_t objetos_nuevos = 0; // of those, the ones placed by this run
  std::uint64_t enlazados = 0;      // of the new ones, those placed by hard link
};

// Publishes `p`. Checks every input before anything is written; the texts:
//  - "id de juego no válido: «{}»", "el juego necesita un nombre",
//    "plataforma no válida: «{}»", "el código de versión no puede ser 0",
//    "el mínimo ({}) es mayor que el código ({})",
//    "ejecutable no válido: «{}»", "la raíz web {} está dentro de {}",
//    "«{}» no está en {}" (the executable missing from the folder);
//  - "{} no es una carpeta", `texto_no_se_puede_leer({}, {})`,
//    "nombre de fichero no válido en {}: {}" (not UTF-8, or a path the
//    launcher refuses), "{} no es un fichero normal", "{} no tiene ficheros",
//    "dos ficheros solo difieren en mayúsculas: {} y {}";
//  - the existing catalogue: `texto_no_se_puede_leer({}, {})`, "{} no es {}" (its
//    format tag, `comprobar_formato_catalogo`). An entry with the same id is
//    replaced by the new one at the place of the first such entry; the
//    platforms it already had keep their addresses unless this one is among
//    them. Other games stay.
//  - what the checks above let through and the launcher would refuse:
//    "el documento de versión no valdría: {}", "la entrada del catálogo no
//    valdría: {}", "el índice no valdría: {}", each with the launcher's text;
//  - writing: `texto_no_se_puede_crear({}, {})`, `texto_no_se_puede_escribir({}, {})`,
//    `texto_no_se_puede_colocar({}, {})`.
// Every {} holding a path names it in full; system causes follow ": ".
Resultado<Publicado> publicar(const Publicacion& p);

}  // namespace tovira::publicar
