// Whether a file on disk holds the content a `Fichero` describes, and the
// SHA-256 digests that decide it.
//
// Every function here is a plain blocking call without side effects on the
// disk; none keeps state, so all may run on any thread at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "comun/fichero.h"
#include "comun/resultado.h"
#include "documentos/registros.h"

struct evp_md_ctx_st;

namespace tovira {

// A finished SHA-256 digest.
using Digesto = std::array<std::uint8_t, 32>;

// An incremental SHA-256 (FIPS 180-4) for data that arrives in pieces.
// Movable, not copyable; a moved-from object must not be used again.
// The underlying library fails only when memory is exhausted; the process
// then ends at once, as it does for any other exhausted allocation.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  // Feeds the next piece of the data.
  void anadir(std::span<const std::uint8_t> datos);
  void anadir(std::string_view datos);

  // The digest of everything fed since construction or since the last
  // `terminar`; the object then starts over with empty data.
  Digesto terminar();

 private:
  struct Liberar {
    void operator()(evp_md_ctx_st* contexto) const;
  };
  std::unique_ptr<evp_md_ctx_st, Liberar> contexto_;
};

// What `sha256_de_fichero` read: the number of bytes and their digest as 64
// lowercase hexadecimal characters.
struct DigestoDeFichero {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Reads the regular file at `ruta` once (a final link is followed), in pieces
// of 1 MiB (1,048,576 bytes), and gives the byte count and the digest. A check
// against a known size passes it as `tope`: at most `tope` + 1 bytes are then
// read, so a file that is larger (or grows meanwhile) costs no more than
// that; the count then tells it is larger. Fails with the system's own
// description of the open or read error ("Is a directory" for a folder), or
// "no es un fichero normal" for a FIFO, a socket or a device, which is never
// read (nor waited on), alone (callers name the path).
Resultado<DigestoDeFichero> sha256_de_fichero(const std::filesystem::path& ruta,
                                              std::uint64_t tope = UINT64_MAX - 1);

// True when `ruta` (symbolic links followed) is a regular file whose size is
// `fichero.bytes` and whose digest text equals `fichero.sha256` byte for byte
// (an upper-case digest never matches). A file of the wrong size is not read.
// Every problem — missing path, no access, a folder, a dangling link, a read
// error — gives false, without saying which.
[[nodiscard]] bool fichero_correcto(const std::filesystem::path& ruta, const Fichero& fichero);

// The same check of the open file `abierto`, read from where it stands.
[[nodiscard]] bool abierto_correcto(int abierto, const Fichero& fichero);

// The same check of the entry `nombre` of the open folder `carpeta`, taken as
// itself: a final link is never followed (it is not a right file), and the
// path's length plays no part, so a file placed one folder at a time is
// checked the same way.
[[nodiscard]] bool fichero_correcto_en(int carpeta, const std::string& nombre, const Fichero& fichero);

// The same check, for a file that may stay where it is only with one name
// (a second one may lie outside the game, where writing it would change the
// game): the file, open, when it is right and has one name; an empty
// opening otherwise.
Apertura unico_correcto_en(int carpeta, const char* nombre, const Fichero& fichero);

// The same check of `fichero.ruta` (a document path that passed the path
// rule) below the open folder `carpeta`: the folders on the way are entered
// one at a time, a link among them refused, or followed with
// `SiEnlace::seguir` (in the player's places), and the file itself is taken
// as `fichero_correcto_en` takes it, or, in the player's places, through a
// final link too (a link the player made to the right bytes is right).
[[nodiscard]] bool fichero_correcto_bajo(int carpeta, const Fichero& fichero, SiEnlace enlaces = SiEnlace::rechazar);

// The check of `fichero_correcto_bajo` for many files below one open folder,
// one after the other: one digest and one read buffer serve them all, and
// the folders of the last file stay open (`CaminoDeCarpetas`), so that a
// list sorted by path costs its bytes, not its count of files and folders.
// The caller keeps `carpeta` open meanwhile. For one thread at a time.
class ComprobadorDeFicheros {
 public:
  explicit ComprobadorDeFicheros(int carpeta, SiEnlace enlaces = SiEnlace::rechazar);
  // The same answer as `fichero_correcto_bajo(carpeta, fichero, enlaces)`.
  [[nodiscard]] bool correcto(const Fichero& fichero);
  // The folders entered so far (see `CaminoDeCarpetas::entradas`).
  std::size_t carpetas_entradas() const noexcept { return camino_.entradas(); }

 private:
  SiEnlace enlaces_;
  CaminoDeCarpetas camino_;
  Sha256 digesto_;
  std::unique_ptr<char[]> bufer_;
};

// Each byte as two lowercase hexadecimal characters, high four bits first.
std::string a_hex(std::span<const std::uint8_t> bytes);

}  // namespace tovira
