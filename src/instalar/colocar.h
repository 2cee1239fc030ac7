// Placing one file of a build from another with the same content.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "comun/cancelacion.h"
#include "comun/fichero.h"
#include "comun/resultado.h"
#include "documentos/registros.h"

namespace tovira {

// How `colocar_en` may treat its source, whose content it never changes.
// Enlace::propio: a source in the folder being filled that the program
// placed there itself (a checked download or copy). Once it has as many names as its file system
// allows, the checked copy made at `destino` takes the source's name and the
// source's file takes `destino` (both hold the one content), so the files
// placed after it link from that name again: a limit costs one copy, not one
// per later file.
// Enlace::permitido: a source that stays as it is (the installed version);
// at its limit a copy is made, and the caller chooses where later files
// link from (Colocado::copia_en_el_tope).
// Enlace::solo_unico: a source the program did not make itself; one with
// more than one name (a second one may lie outside, and writing there would
// change the game) is copied, never linked.
enum class Enlace { propio, permitido, solo_unico };

// How `colocar_desde` placed the target: as a link of the source; as a copy
// (no link can be made, or none is allowed); as a copy because the source
// has as many names as its file system allows; or, with Enlace::propio, as
// that copy put under the source's name, the target now naming the source's
// former file.
enum class Colocado { enlace, copia, copia_en_el_tope, relevo };

// Makes the entry `destino` (of its open folder) a file with the content
// `fichero` describes, from the entry `origen` (of its open folder), which
// must itself be a regular file (a link there is
// refused with ELOOP, a FIFO or device with EINVAL, never waited on). A
// target that already is the source (the same file) stays. Otherwise what
// stands at `destino` goes as itself (never what a link points to), and
// `destino` becomes a hard link to the source; where no link can be made it
// becomes a copy, read from the source without blocking, at most
// `fichero.bytes` + 1 bytes, hashed on the way and flushed to the disk, with
// the mode `modo_de_fichero`; `cancelacion` is read between its pieces. A
// copy whose size or SHA-256 is not the listed one is removed and fails. The
// caller vouches for a linked source's content; `enlace` says what may be
// done with the source (above). Gives how the target was placed, or fails
// with the system's own text alone ("No such file or directory", "Operation
// canceled", ...), or "el contenido no es el esperado" for a copy whose
// digest is wrong.
[[nodiscard]] Resultado<Colocado> colocar_desde(EnCarpeta origen, EnCarpeta destino, const Fichero& fichero,
                                  const Cancelacion& cancelacion = {}, Enlace enlace = Enlace::propio);

// The same, for a caller that does not ask how.
[[nodiscard]] Resultado<void> colocar_en(EnCarpeta origen, EnCarpeta destino, const Fichero& fichero,
                           const Cancelacion& cancelacion = {}, Enlace enlace = Enlace::propio);

// Gives the file `ejecutable` (a document path) below the open folder
// `carpeta`, which the caller names `base`, the execute bits that go with its
// read bits, on the file itself (the folders on the way are entered as
// `enlaces` says, and a final link is followed only in the player's places) and flushed to the disk. Fails
// with "no se puede preparar {base/ejecutable}: {}" and the system's text.
[[nodiscard]] Resultado<void> preparar_ejecutable(int carpeta, const std::filesystem::path& base, std::string_view ejecutable,
                                    SiEnlace enlaces);

}  // namespace tovira
