// The file layer that every module writing or reading its own files uses
// below the standard library: a descriptor closed on every path, a whole
// write, the system's text for an errno value, a durable whole-file replace
// and a bounded read of regular files only, folders opened below a folder
// without following links, and their listing. Every call that can fail
// gives a result that must be used (the build stops otherwise): a
// `FalloDeDisco`, or a result that holds one; where dropping one is right,
// the call site says why next to its `(void)`.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "comun/cancelacion.h"
#include "comun/resultado.h"

namespace tovira {

// The system's own text for `numero` ("No such file or directory").
inline std::string texto_de_errno(int numero) { return std::generic_category().message(numero); }

// What a call of this layer that can fail gives: a success (errno 0, the
// default), or the errno it failed with, the step it failed at and, where
// the caller cannot know it, the entry that failed (a walk's and a
// removal's path below where they started, a replace's file).
struct [[nodiscard]] FalloDeDisco {
  enum class Paso {
    abrir,
    leer,
    escribir,
    asentar,  // a flush to the disk
    renombrar,
    intercambiar,
    copiar,
    cambiar_modo,
    borrar,
    listar,
    cerrar,
  };
  int error = 0;  // errno
  Paso paso = Paso::abrir;
  std::filesystem::path ruta = {};
  // True when the call failed.
  explicit operator bool() const noexcept { return error != 0; }
};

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

// Replaces `destino` whole with `contenido`, so that a crash at any instant
// leaves the old or the new content under that name, never a mix or an empty
// file: writes `destino` + ".nuevo" (created afresh with `modo`; a stale one,
// or a link or anything else in its place, is removed first, never followed),
// flushes it to the disk, renames it over `destino` and flushes the folder.
// The folder must exist. A failure is at one of two steps: writing the new
// content (Paso::escribir, `ruta` the temporary file), or renaming it over
// the old file and flushing that (Paso::renombrar, `ruta` the file); after
// a failed write the ".nuevo" file may stay behind.
[[nodiscard]] FalloDeDisco reemplazar_entero(const std::filesystem::path& destino, std::string_view contenido,
                                             mode_t modo = 0644);

// Flushes the entries of `carpeta` (a rename done in it) to the disk. After
// a failure the rename has happened, but nothing may yet name what it put
// in place.
[[nodiscard]] FalloDeDisco asentar_carpeta(const std::filesystem::path& carpeta);

// True for an errno of `intercambiar_entre` that says the exchange is not
// available here (rather than that it failed).
inline bool intercambio_no_disponible(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// `tope` + 1 without passing the largest value: the bound of a read that
// must tell a file longer than `tope`.
inline std::uint64_t un_byte_mas(std::uint64_t tope) { return tope == UINT64_MAX ? tope : tope + 1; }

// What `leer_acotado` read: the bytes handed on, and what stopped the read
// (at Paso::leer), if anything did.
struct [[nodiscard]] Leido {
  std::uint64_t bytes = 0;
  FalloDeDisco fallo = {};
};

// Reads the open file `fd` from where it stands until its end or until
// `hasta` bytes, whichever comes first, in pieces of at most `pieza` bytes,
// and hands each piece to `por_pieza` in order; `por_pieza` gives 0 to go on,
// or an errno that stops the read. `cancelacion` (when given) is read before
// each piece and stops the read with ECANCELED. A caller that must tell a
// file longer than it expects passes one byte more than it expects: nothing
// past that is ever read, even from a file that grows meanwhile.
[[nodiscard]] Leido leer_acotado(int fd, std::uint64_t hasta, const std::function<int(std::string_view)>& por_pieza,
                                 std::size_t pieza = std::size_t{1} << 20, const Cancelacion& cancelacion = {});

// The whole content of `ruta` when it is a regular file (a final link is
// followed) of at most `tope` bytes. It never blocks on what is not a file
// (a FIFO, a device) and never reads past `tope` + 1 bytes, even from a file
// that grows meanwhile. Fails with the system's text ("Is a directory" for a
// folder), "no es un fichero normal" (a FIFO, a socket, a device), or "es más
// grande de lo que se espera ({tope} bytes)".
Resultado<std::string> leer_fichero_regular(const std::filesystem::path& ruta, std::uint64_t tope);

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

// Flushes the entries of every folder below `carpeta` (links are not
// followed), `carpeta` included, to the disk, whatever the depth (see
// `recorrer_arbol`). Gives the first failure met, every other folder
// flushed all the same, with the folder that failed relative to `carpeta`
// ("" for itself).
[[nodiscard]] FalloDeDisco asentar_arbol(const std::filesystem::path& carpeta);
// The same below the open folder `carpeta`.
[[nodiscard]] FalloDeDisco asentar_arbol_en(int carpeta);

// A walk of the tree of folders below a folder, entered one at a time from
// an open descriptor and never through a link. It holds at most three
// descriptors whatever the depth (so neither the descriptor limit nor the
// stack stops it at any depth) and climbs back by "..", checked against the
// folder it walked down from: a folder moved meanwhile stops the walk with
// ESTALE, so a walk never strays outside the tree it started in.
enum class Ante { seguir, entrar };
struct Recorrido {
  // Each folder as it is entered (the first one too), open; its path below
  // the walk's start. Gives 0 or an errno to note.
  std::function<int(int carpeta, const std::string& ruta)> al_entrar = {};
  // Each entry of an entered folder: `es_carpeta` for a folder itself (a
  // link is not). Ante::entrar enters a folder; anything else is left to
  // the call, which may act on it and set `error` to note.
  std::function<Ante(int carpeta, const char* nombre, bool es_carpeta, const std::string& ruta, int& error)> ante = {};
  // Each folder entered (not the walk's start when it is "."), once its
  // content is done, with its parent open.
  std::function<int(int padre, const char* nombre, const std::string& ruta)> al_salir = {};
  // The step an errno noted by the calls above is told at. The walk's own
  // failures are at Paso::abrir (a folder it cannot enter, or climb back to)
  // and Paso::listar.
  FalloDeDisco::Paso paso = FalloDeDisco::Paso::listar;
  // Each entered folder's listing, once read and before any of its entries
  // goes to `ante` (each entry's name, and whether it is a folder itself):
  // a caller that must see all the names first needs no listing of its own.
  std::function<int(int carpeta, const std::string& ruta, const std::vector<std::pair<std::string, bool>>& lista)>
      al_listar = {};
  // Each entered folder once every entry of it has been to `ante`, before
  // the walk goes down into its folders: its own entries are then final.
  std::function<int(int carpeta, const std::string& ruta)> tras_listar = {};
};
// `base` followed by a path a walk gave ("" for `base` itself).
inline std::filesystem::path ruta_bajo(const std::filesystem::path& base, const std::filesystem::path& relativa) {
  return relativa.empty() ? base : base / relativa;
}

// Walks the folder `nombre` of the open folder `carpeta` ("." for `carpeta`
// itself), depth first; every failure is noted and the walk goes on with the
// rest. Gives the first one, with the entry's path below the walk's start.
[[nodiscard]] FalloDeDisco recorrer_arbol(int carpeta, const std::string& nombre, const Recorrido& recorrido);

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

// The length of the open `fd` when it is a regular file; fails with the
// system's text (that of EISDIR for a folder) or "no es un fichero normal".
Resultado<std::uint64_t> largo_de_regular(int fd);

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

// Removes the entry `nombre` inside the open folder `carpeta` as itself: a
// link or a file goes (never what a link points to), a folder goes with
// everything in it, its own links likewise unfollowed, at any depth (see
// `recorrer_arbol`). A missing entry is no failure. Gives the first failure
// met (what could go is gone), at Paso::borrar unless the walk itself
// failed, with the path of the entry that could not go below `carpeta`
// ("nombre/...").
[[nodiscard]] FalloDeDisco borrar_arbol(int carpeta, const std::string& nombre);

// The texts of a file operation that failed, as every module reports it:
// "no se puede {verbo} {que}: {causa}", `que` already as the user reads it.
std::string texto_no_se_puede(std::string_view verbo, std::string_view que, std::string_view causa);
inline std::string texto_no_se_puede_crear(std::string_view que, std::string_view causa) {
  return texto_no_se_puede("crear", que, causa);
}
inline std::string texto_no_se_puede_escribir(std::string_view que, std::string_view causa) {
  return texto_no_se_puede("escribir", que, causa);
}
inline std::string texto_no_se_puede_colocar(std::string_view que, std::string_view causa) {
  return texto_no_se_puede("colocar", que, causa);
}
inline std::string texto_no_se_puede_leer(std::string_view que, std::string_view causa) {
  return texto_no_se_puede("leer", que, causa);
}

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
  int abrir(std::string_view relativa);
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
