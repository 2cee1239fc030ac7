// The file layer's descriptors: one closed on every path, an open that may
// have failed, a whole write, and the single steps of the system on an entry
// of an open folder.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "comun/fichero/fallo.h"

namespace tovira {

// A file descriptor, closed on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& otro) noexcept : fd_(std::exchange(otro.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& otro) noexcept {
    if (this != &otro) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(otro.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it from now on.
  int soltar() { return std::exchange(fd_, -1); }
  // Closes now; gives a failed close's errno.
  [[nodiscard]] FalloDeDisco cerrar() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) == 0) return {};
    return {.error = errno, .paso = FalloDeDisco::Paso::cerrar};
  }

 private:
  int fd_;
};

// Writes all of `largo` bytes of `datos`; gives the errno of a failed write.
[[nodiscard]] inline FalloDeDisco escribir_todo(int fd, const char* datos, std::size_t largo) {
  while (largo > 0) {
    const ssize_t n = ::write(fd, datos, largo);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {.error = errno, .paso = FalloDeDisco::Paso::escribir};
    }
    datos += n;
    largo -= static_cast<std::size_t>(n);
  }
  return {};
}

// An open descriptor, owned and closed with the object unless taken, or the
// errno that stopped the open (`get()` is -1 then).
class [[nodiscard]] Apertura {
 public:
  Apertura(Descriptor fd) noexcept : fd_(std::move(fd)) {}
  // What a call that gives a descriptor or -1 and errno gave.
  static Apertura de(int fd) noexcept { return fd >= 0 ? Apertura(Descriptor(fd)) : fallida(errno); }
  static Apertura fallida(int error) noexcept {
    Apertura a{Descriptor()};
    a.error_ = error;
    return a;
  }
  explicit operator bool() const noexcept { return fd_.get() >= 0; }
  int get() const noexcept { return fd_.get(); }
  int error() const noexcept { return error_; }
  // The descriptor, for a caller who keeps it longer than this object.
  Descriptor tomar() && noexcept { return std::move(fd_); }

 private:
  Descriptor fd_;
  int error_ = 0;
};

// An entry of an open folder.
struct EnCarpeta {
  int carpeta;
  const char* nombre;
};

// Single steps of the system on an entry of an open folder or an open
// descriptor, for a caller that needs just that step; each gives the errno
// it failed with at its own step. Nothing here follows a path from the top.
//
// Opens the entry `en` with `banderas` (O_CLOEXEC is always added; `modo` is
// the mode of a file it creates). Gives the descriptor, or the errno.
Apertura abrir_en(EnCarpeta en, int banderas, mode_t modo = 0);
// Renames `desde` to `hacia`, as rename does (a file, or an empty folder for
// a folder, standing at `hacia` is replaced); Paso::renombrar.
[[nodiscard]] FalloDeDisco renombrar_en(EnCarpeta desde, EnCarpeta hacia);
// Removes the file or link `en` as itself; Paso::borrar. A missing entry is
// ENOENT: a caller for whom that is done already checks for it.
[[nodiscard]] FalloDeDisco borrar_entrada_en(EnCarpeta en);
// Removes the empty folder `en`; Paso::borrar (ENOTEMPTY when it is not).
[[nodiscard]] FalloDeDisco borrar_carpeta_vacia_en(EnCarpeta en);
// Flushes the open file or folder `fd` to the disk, its data and its
// metadata (`asentar_abierto`), or its data and what reading them back needs
// (`asentar_datos`); Paso::asentar.
[[nodiscard]] FalloDeDisco asentar_abierto(int fd);
[[nodiscard]] FalloDeDisco asentar_datos(int fd);

}  // namespace tovira
