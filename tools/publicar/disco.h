// The disk work of publishing: reading a game folder, writing documents by
// rename and placing objects in the store.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "comun/resultado.h"
#include "documentos/registros.h"
#include "publicar/publicacion.h"

namespace tovira::publicar {

// One file found in a game folder.
struct FicheroDeJuego {
  std::string ruta;  // "/"-separated, relative to the folder
  std::filesystem::path local;
};

// Every file below `carpeta`, sorted by `ruta` in byte order. Symbolic links
// to files count as those files. Fails with "{} no es una carpeta", "no se
// puede leer {}: {}", "nombre de fichero no válido en {}: {}" (a name that is
// not UTF-8 or a path the launcher would refuse) and "{} no es un fichero
// normal" (anything else, a link to a folder included).
Resultado<std::vector<FicheroDeJuego>> ficheros_de_carpeta(const std::filesystem::path& carpeta);

// The whole file as text. Fails with `texto_no_se_puede_leer({}, {})`.
Resultado<std::string> leer_entero(const std::filesystem::path& ruta);

// Writes `texto` to `ruta` plus ".nuevo", then renames it over `ruta`,
// creating the missing parent folders. Fails with `texto_no_se_puede_crear({}, {})`
// or `texto_no_se_puede_escribir({}, {})`.
Resultado<void> escribir_por_renombre(const std::filesystem::path& ruta, std::string_view texto);

// How an object got into the store.
enum class Colocado { ya_estaba, enlazado, copiado };

// Puts the content of `origen`, described by `fichero`, at `destino` in the
// store. An object already there is kept when it is the same file or holds
// the right content; otherwise it is replaced. Fails with
// `texto_no_se_puede_crear({}, {})` or `texto_no_se_puede_colocar({}, {})`.
Resultado<Colocado> colocar_objeto(const std::filesystem::path& origen, const std::filesystem::path& destino,
                                   const Fichero& fichero, Colocacion colocacion);

}  // namespace tovira::publicar
