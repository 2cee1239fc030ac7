// A whole file written piece by piece, for content too large to build in
// memory first, and its durable replace below an open folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "comun/fichero/fallo.h"

namespace tovira {

// The pieces of one file on their way to its descriptor, gathered in a
// buffer of its own so that many small pieces cost few writes. The first
// failed write is kept and every piece after it is dropped: the caller
// writes on and asks once, at the end.
class EscrituraPorPartes {
 public:
  static constexpr std::size_t largo_de_bufer = std::size_t{256} << 10;

  explicit EscrituraPorPartes(int fd);
  EscrituraPorPartes(const EscrituraPorPartes&) = delete;
  EscrituraPorPartes& operator=(const EscrituraPorPartes&) = delete;

  void anadir(std::string_view pieza);
  // Writes out what the buffer holds; gives the first failure met so far
  // (Paso::escribir), or none.
  [[nodiscard]] FalloDeDisco vaciar();

 private:
  int fd_;
  std::unique_ptr<char[]> bufer_;
  std::size_t usado_ = 0;
  FalloDeDisco fallo_ = {};
};

// Replaces the entry `nombre` of the open folder `carpeta` whole with what
// `escribir` hands to the writer, so that a crash at any instant leaves the
// old or the new content under that name, never a mix or an empty file, as
// `reemplazar_entero` does: the new content goes to `nombre` + ".nuevo"
// (created afresh with `modo`; a stale one, or a link, a folder or anything
// else in its place, is removed first as itself, never followed), which is
// flushed to the disk, renamed over `nombre`, and the folder flushed. A
// failure is at one of two steps: writing the new content (Paso::escribir,
// `ruta` the ".nuevo" name), or renaming it over the old file and flushing
// the folder (Paso::renombrar, `ruta` the name); after a failed write the
// ".nuevo" file may stay behind, and the old file is untouched.
[[nodiscard]] FalloDeDisco reemplazar_por_partes_en(int carpeta, std::string_view nombre,
                                                    const std::function<void(EscrituraPorPartes&)>& escribir,
                                                    mode_t modo = 0644);

}  // namespace tovira
