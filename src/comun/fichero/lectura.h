// The file layer's reads: bounded, of regular files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "comun/cancelacion.h"
#include "comun/fichero/fallo.h"
#include "comun/resultado.h"

namespace tovira {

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

// The length of the open `fd` when it is a regular file; fails with the
// system's text (that of EISDIR for a folder) or "no es un fichero normal".
Resultado<std::uint64_t> largo_de_regular(int fd);

}  // namespace tovira
