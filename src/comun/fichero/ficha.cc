/*
 * Fills a Ficha by fstatat or fstat and keeps errno on failure. A final link is followed only when
 * del_jugador(final) holds.
 */
#include "comun/fichero/ficha.h"

#include <fcntl.h>

#include <cerrno>

namespace tovira {

Ficha ficha_en(EnCarpeta en, SiEnlace final) {
  Ficha ficha;
  if (::fstatat(en.carpeta, en.nombre, &ficha.datos, del_jugador(final) ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    ficha.error = errno;
  }
  return ficha;
}

Ficha ficha_de(int fd) {
  Ficha ficha;
  if (::fstat(fd, &ficha.datos) != 0) ficha.error = errno;
  return ficha;
}

}  // namespace tovira
