// The file layer's folders: opened below an open folder one component at a
// time, links handled as the place's owner wants, their listing, a lock file
// in one, and a walk along sorted paths.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comun/fichero/descriptor.h"

namespace tovira {

// The entries of an open folder, "." and ".." aside, read in turn. The
// listing owns the descriptor it is given from that moment: it closes it with
// the object, and at once when the listing cannot start; a failed open given
// to it (or a failed start) is its `error()`. It reads from the descriptor's
// position, which a `dup` shares with the original.
class ListaDeCarpeta {
 public:
  explicit ListaDeCarpeta(Apertura carpeta);
  ListaDeCarpeta(ListaDeCarpeta&& otra) noexcept
      : lista_(std::exchange(otra.lista_, nullptr)), error_(std::exchange(otra.error_, 0)) {}
  ListaDeCarpeta& operator=(ListaDeCarpeta otra) noexcept {
    std::swap(lista_, otra.lista_);
    std::swap(error_, otra.error_);
    return *this;
  }
  ~ListaDeCarpeta();
  // Whether the listing started (an open folder was given and could be read).
  explicit operator bool() const noexcept { return lista_ != nullptr; }
  // The listed folder's descriptor, for calls relative to it; -1 when the
  // listing did not start.
  int fd() const noexcept;
  // The next entry, or nullptr at the end or once the listing stops on an
  // error: a caller that needs every entry checks `error()` after the last.
  const dirent* siguiente();
  // 0, or the errno that stopped the listing.
  [[nodiscard]] int error() const noexcept { return error_; }

 private:
  DIR* lista_ = nullptr;
  int error_ = 0;
};

// The mode of every file the program names in a version folder, and of its
// executable.
inline constexpr mode_t modo_de_fichero = 0644;
inline constexpr mode_t modo_de_ejecutable = 0755;

// Opens the entry `nombre` of the open folder `carpeta` for writing a
// download into it, never through a link and never blocking on a FIFO:
// `crear` empties or creates it afresh (whatever was there, link or not, is
// removed first; the new file is created exclusively), otherwise the existing
// regular file is opened for appending (it is not created). Either way the
// file gets `modo_de_fichero` by fchmod on it. Gives the descriptor, or the
// errno (EINVAL for something that is not a regular file of one link, which
// is never written through).
enum class ModoDeEscritura { crear, anexar };
Apertura abrir_para_escribir_en(int carpeta, const char* nombre, ModoDeEscritura modo);

// Folders below a folder the program owns, reached one component at a time
// from an open descriptor and never through a link, so that what a link in
// the tree points to is never written, renamed or deleted.

enum class SiFalta { fallar, crear };

// Opens the folder `ruta` as the caller names it (links in it are followed;
// an empty path is the working folder), making it and what is missing above
// it first with SiFalta::crear. This is where a walk below it starts. Gives
// the descriptor, or the errno.
Apertura abrir_carpeta(const std::filesystem::path& ruta, SiFalta si_falta);
// What a symbolic link found where a folder should be gets: it fails the
// open with ENOTDIR and stays, or, in a place of the program's own, it is
// removed as a link (what it points to is never touched) and a real folder is
// made in its place, as for a file or a FIFO found there; or, in a place that
// is the player's (an installed version, where a data folder may have been
// moved elsewhere by a link; the documents tree), it is followed as the
// player's ordinary file operations follow it (a link to nothing then fails
// with ENOENT, a loop of links with ELOOP); or, where a repair writes in the
// player's place (`seguir_o_reemplazar`), a link that leads to a folder is
// followed and anything else there (a file, a FIFO, a link to a file, to
// nothing or in a loop) is damage: it is removed as itself and a folder
// made. Without a replacing mode, anything else that is not a folder fails
// with ENOTDIR and stays.
enum class SiEnlace { rechazar, reemplazar, seguir, seguir_o_reemplazar };

// True for the modes of the player's places, where links are followed and a
// folder is never removed as a whole.
inline bool del_jugador(SiEnlace si_enlace) {
  return si_enlace == SiEnlace::seguir || si_enlace == SiEnlace::seguir_o_reemplazar;
}

// The mode a look at the tree takes links in, for a walk in `si_enlace`'s
// place that must change nothing: a link is refused or followed, never
// replaced.
inline SiEnlace solo_mirando(SiEnlace si_enlace) { return del_jugador(si_enlace) ? SiEnlace::seguir : SiEnlace::rechazar; }

// Opens the folder `nombre` (one component) inside the open folder `carpeta`.
// A missing folder fails with ENOENT, or is made first with SiFalta::crear;
// a link, or anything else that is not a folder, is handled as `si_enlace`
// says. Another writer may make or
// remove the same entry meanwhile: a few rounds settle it, and one that keeps
// changing fails with its errno.
Apertura abrir_subcarpeta(int carpeta, const std::string& nombre, SiFalta si_falta,
                          SiEnlace si_enlace = SiEnlace::rechazar);

// The same through every component of the relative path `relativa` in turn;
// an empty path gives a new descriptor of `carpeta` itself. Gives the
// folder's descriptor, or the errno.
Apertura abrir_debajo(int carpeta, const std::filesystem::path& relativa, SiFalta si_falta,
                      SiEnlace si_enlace = SiEnlace::rechazar);

// Opens the folder `nombre` inside the open folder `carpeta` as a place of the
// program's own (a work folder, the partial downloads' folder): whatever else
// stands there (a link, a file, a FIFO) is removed as itself and a real
// folder is made. Several jobs may open the same place at once: a folder one
// of them made meanwhile is opened, never removed. Gives the descriptor, or
// the errno (of the removal when something there cannot go).
Apertura abrir_carpeta_propia(int carpeta, const std::string& nombre);

// Opens the entry `nombre` of the open folder `carpeta` for reading when it
// is itself a regular file: a final link is not followed (ELOOP), unless
// `final` is a mode of the player's places, where the file it leads to is
// opened; a FIFO or a device is never waited on (EINVAL). Gives the
// descriptor, or the errno.
Apertura abrir_regular_en(int carpeta, const char* nombre, SiEnlace final = SiEnlace::rechazar);

// Takes, without waiting, the exclusive advisory lock (flock) of the lock
// file `nombre` in the open folder `carpeta`, a place of the program's own
// that several processes, of one account or several, share: the file is
// made where missing (readable by every account, so any that can reach it
// can take the lock), an existing one is opened read-only (another
// account's too), and whatever else stands there (a link, a FIFO, a
// folder) is removed as itself and a file made. The lock is held while the
// descriptor given stays open and goes with it, or with the process however
// it ends. Gives the errno otherwise: EWOULDBLOCK while another open of the
// file (in any process, this one included) holds it.
Apertura tomar_cerrojo_en(int carpeta, const char* nombre);

// The folders below an open folder that a caller reaches one path after
// another, each entered as `abrir_subcarpeta` enters it (with the walk's
// `SiFalta` and `SiEnlace`) and kept open along the last path taken: the
// next path enters only the components it does not share with that one, so
// a list sorted by path enters each folder once instead of walking down
// from the top for every file. It holds one descriptor per folder of the
// last path, up to `niveles_guardados`; folders deeper than that are entered
// again from there each time. The caller keeps `raiz` open meanwhile. For
// one thread at a time.
class CaminoDeCarpetas {
 public:
  static constexpr std::size_t niveles_guardados = 48;

  CaminoDeCarpetas(int raiz, SiFalta si_falta, SiEnlace si_enlace = SiEnlace::rechazar)
      : raiz_(raiz), si_falta_(si_falta), si_enlace_(si_enlace) {}

  // The folder `relativa` ("/"-separated components; "" or "." is `raiz`
  // itself): its descriptor, which stays the walk's own (never closed by the
  // caller) and is good until the next call; or -1, the errno then in
  // `error()`. The folders entered before the one that failed stay held.
  [[nodiscard]] int abrir(std::string_view relativa);
  int error() const noexcept { return error_; }
  // How many folders it has entered since it was made (each time one is
  // entered, not each time one is given).
  std::size_t entradas() const noexcept { return entradas_; }

 private:
  int raiz_;
  SiFalta si_falta_;
  SiEnlace si_enlace_;
  std::vector<std::string> nombres_;
  std::vector<Descriptor> abiertas_;
  Descriptor mas_honda_;  // the last folder given, when it lies below `niveles_guardados`
  int error_ = 0;
  std::size_t entradas_ = 0;
};

}  // namespace tovira
