// What the system tells of a file without opening or reading it: its kind,
// size, mode and identity, for an entry of an open folder or an open
// descriptor. Nothing here follows a path from the top.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "comun/fichero/carpetas.h"
#include "comun/fichero/descriptor.h"

namespace tovira {

// The facts of one file (`stat`), or the errno that kept them back; the
// accessors are false for a failed one.
struct [[nodiscard]] Ficha {
  struct stat datos {};
  int error = 0;
  // True when the facts are there.
  explicit operator bool() const noexcept { return error == 0; }
  bool es_carpeta() const noexcept { return error == 0 && S_ISDIR(datos.st_mode); }
  bool es_regular() const noexcept { return error == 0 && S_ISREG(datos.st_mode); }
  // A regular file of exactly `bytes` bytes.
  bool es_regular_de(std::uint64_t bytes) const noexcept {
    return es_regular() && static_cast<std::uint64_t>(datos.st_size) == bytes;
  }
  // The same file as `otra` (device and inode), both told.
  bool mismo_fichero(const Ficha& otra) const noexcept {
    return error == 0 && otra.error == 0 && datos.st_dev == otra.datos.st_dev && datos.st_ino == otra.datos.st_ino;
  }
};

// The entry `en` of its open folder as itself: a link is told as a link,
// unless `final` is a mode of the player's places, where what a final link
// leads to is told (a link to nothing then fails with ENOENT). Nothing is
// opened, so a FIFO or a device never holds the caller.
Ficha ficha_en(EnCarpeta en, SiEnlace final = SiEnlace::rechazar);

// The open file or folder `fd`.
Ficha ficha_de(int fd);

}  // namespace tovira
