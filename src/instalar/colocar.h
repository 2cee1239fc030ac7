// Placing one file of a build from another with the same content, and the
// text form of local paths inside messages.
#pragma once

#include <filesystem>
#include <string>

#include "comun/resultado.h"

namespace tovira {

// Makes `destino` a file with the content of `origen` (an existing file):
// creates the missing folders up to `destino`'s parent, deletes `destino`
// (a failure to delete is ignored), then makes it a hard link to `origen`;
// when the link cannot be made for any reason, copies `origen` to it instead
// (a copy that fails leaves no file behind). A target that already is the
// source (the same file) is left as it is. Fails with the system's own text
// alone ("No such file or directory", "Permission denied", ...) for the
// folder creation or the copy.
Resultado<void> colocar_fichero(const std::filesystem::path& origen, const std::filesystem::path& destino);

// `ruta` as text for a message: its bytes, with every sequence that is not
// valid UTF-8 replaced by U+FFFD.
std::string texto_de_ruta(const std::filesystem::path& ruta);

}  // namespace tovira
