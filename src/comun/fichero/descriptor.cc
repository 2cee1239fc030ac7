/*
 * Wraps single openat, renameat, unlinkat, fsync and fdatasync calls on an entry of an open folder
 * or an open descriptor. A nonzero return becomes a FalloDeDisco carrying the call's errno and its
 * own step; an open becomes an Apertura.
 */
#include "comun/fichero/descriptor.h"

#include <fcntl.h>

namespace tovira {

Apertura abrir_en(EnCarpeta en, int banderas, mode_t modo) {
  // O_CLOEXEC is added to whatever the caller passes, so the descriptor is never inherited across
  // an exec.
  return Apertura::de(::openat(en.carpeta, en.nombre, banderas | O_CLOEXEC, modo));
}

FalloDeDisco renombrar_en(EnCarpeta desde, EnCarpeta hacia) {
  if (::renameat(desde.carpeta, desde.nombre, hacia.carpeta, hacia.nombre) == 0) return {};
  return {.error = errno, .paso = FalloDeDisco::Paso::renombrar};
}

FalloDeDisco borrar_entrada_en(EnCarpeta en) {
  if (::unlinkat(en.carpeta, en.nombre, 0) == 0) return {};
  return {.error = errno, .paso = FalloDeDisco::Paso::borrar};
}

FalloDeDisco borrar_carpeta_vacia_en(EnCarpeta en) {
  if (::unlinkat(en.carpeta, en.nombre, AT_REMOVEDIR) == 0) return {};
  return {.error = errno, .paso = FalloDeDisco::Paso::borrar};
}

FalloDeDisco asentar_abierto(int fd) {
  if (::fsync(fd) == 0) return {};
  return {.error = errno, .paso = FalloDeDisco::Paso::asentar};
}

FalloDeDisco asentar_datos(int fd) {
  if (::fdatasync(fd) == 0) return {};
  return {.error = errno, .paso = FalloDeDisco::Paso::asentar};
}

}  // namespace tovira
