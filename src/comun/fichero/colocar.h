// The file layer's placements: a checked copy, a file put by a link or a
// rename where it can be, two entries exchanged, an executable's mode.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "comun/cancelacion.h"
#include "comun/fichero/carpetas.h"
#include "comun/fichero/descriptor.h"

namespace tovira {

// True for an errno of `intercambiar_entre` that says the exchange is not
// available here (rather than that it failed).
inline bool intercambio_no_disponible(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// What a copy must find and make, as `copiar_regular` takes it.
struct CopiaPedida {
  std::uint64_t bytes;
  mode_t modo;
  Cancelacion cancelacion = {};
  std::function<void(const char*, std::size_t)> por_trozo = {};
};

// Copies the regular file `origen` (opened as `abrir_regular_en` does) to a
// new file `destino`, as a download is written: what stood at `destino` goes
// first as itself (`borrar_arbol`), the new file is made exclusively, gets
// `copia.modo` by fchmod and is flushed to the disk before the call returns.
// At most `copia.bytes` + 1 bytes are read, so a source that is longer (or grows,
// or is /dev/zero behind a link) fails with EFBIG and one that is shorter
// with ENODATA; `cancelacion` (when given) is read between pieces and stops
// the copy with ECANCELED. `por_trozo` (when given) sees every piece copied,
// in order, so the caller can hash what it copied. A copy that fails leaves
// no file. Gives how it failed: at Paso::abrir (the source, or the new
// file), Paso::borrar (what stood there), Paso::copiar (the content, its size
// included), Paso::cambiar_modo, Paso::asentar or Paso::cerrar.
[[nodiscard]] FalloDeDisco copiar_regular(EnCarpeta origen, EnCarpeta destino, const CopiaPedida& copia);

// How `poner_regular` puts a file in place before it falls back to a copy:
// as a second name of the same file (the source stays), or by moving it.
enum class Atajo { enlazar, renombrar };

// How `poner_regular` put the file: by its shortcut, or by a copy (whose
// pieces `por_trozo` saw).
enum class Via { atajo, copia };
struct [[nodiscard]] Puesta {
  FalloDeDisco fallo = {};
  Via via = Via::atajo;
  // With Via::copia, the errno the shortcut was refused with (EMLINK: the
  // source has as many names as its file system allows; EXDEV: another
  // file system; EPERM: one without links).
  int sin_atajo = 0;
};

// Puts the regular file `origen` at `destino`: by `atajo` where the file
// system allows it (a link or rename across file systems fails, as does a
// link where they are not supported), otherwise by `copiar_regular` with
// `copia`. With Atajo::enlazar, what stood at `destino` goes first as itself
// (`borrar_arbol`); a rename replaces a file there. After a copy the source
// stays where it was. Gives how it went, and how the removal or the copy
// failed, if one did.
Puesta poner_regular(EnCarpeta origen, EnCarpeta destino, Atajo atajo, const CopiaPedida& copia);

// Exchanges the entries `a` and `b` (of their open folders, on one file
// system; both must exist, either may be a folder) in one step of the file
// system, so that at no instant either name is missing or names a mix of the
// two. Fails with EINVAL, ENOSYS or EOPNOTSUPP when this file system or
// kernel cannot exchange (`intercambio_no_disponible`), so the caller falls
// back to renames of its own.
[[nodiscard]] FalloDeDisco intercambiar_entre(EnCarpeta a, EnCarpeta b);

// Gives the regular file `nombre` of the open folder `carpeta` (never
// through a link, ELOOP, unless `final` is a mode of the player's places)
// the mode `modo_de_ejecutable` by fchmod on the file itself, then flushes the file (also when its mode was right already), so
// the mode and the data are on the disk before the caller makes the tree
// durable. Gives how it failed, if it did.
[[nodiscard]] FalloDeDisco hacer_ejecutable_en(int carpeta, const char* nombre, SiEnlace final = SiEnlace::rechazar);

}  // namespace tovira
