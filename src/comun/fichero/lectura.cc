/*
 * Reads open files in bounded pieces, and builds a whole-file read on that. leer_fichero_regular
 * opens without blocking and checks by fstat for a regular file within the bound. It then reads at
 * most one byte past the bound through leer_acotado, appending each piece to a string.
 */
#include "comun/fichero/lectura.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "comun/fichero/descriptor.h"

namespace tovira {

using Paso = FalloDeDisco::Paso;

Leido leer_acotado(int fd, std::uint64_t hasta, const std::function<int(std::string_view)>& por_pieza,
                   std::size_t pieza, const Cancelacion& cancelacion) {
  // The buffer is never larger than the bound; a 10-byte read with 1 MiB pieces allocates 10
  // bytes.
  const std::size_t largo = static_cast<std::size_t>(std::min<std::uint64_t>(pieza, hasta));
  auto trozo = std::make_unique_for_overwrite<char[]>(largo);
  Leido leido;
  const auto parar = [&](int e) { return Leido{leido.bytes, fallo_en(Paso::leer, e)}; };
  while (leido.bytes < hasta) {
    if (cancelado(cancelacion)) return parar(ECANCELED);
    // Each read asks for no more than what is left, so the total never passes hasta even if the
    // file grows.
    const std::size_t pedido = static_cast<std::size_t>(std::min<std::uint64_t>(largo, hasta - leido.bytes));
    const ssize_t n = ::read(fd, trozo.get(), pedido);
    if (n < 0) {
      if (errno == EINTR) continue;
      return parar(errno);
    }
    // A zero read is the end of the file, and the bytes read so far are returned with no failure.
    if (n == 0) break;
    leido.bytes += static_cast<std::uint64_t>(n);
    if (const int e = por_pieza(std::string_view(trozo.get(), static_cast<std::size_t>(n))); e != 0) return parar(e);
  }
  return leido;
}

Resultado<std::string> leer_fichero_regular(const std::filesystem::path& ruta, std::uint64_t tope) {
  Descriptor fd(::open(ruta.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fallo(texto_de_errno(errno));
  const std::uint64_t largo = TOVIRA_INTENTAR(largo_de_regular(fd.get()));
  const auto demasiado = [tope] {
    return fallo("es más grande de lo que se espera (" + std::to_string(tope) + " bytes)");
  };
  if (largo > tope) return demasiado();
  std::string contenido;
  contenido.reserve(static_cast<std::size_t>(largo));
  // The fstat size may change before this read. Reading up to tope + 1 is what catches a file that
  // grew past tope since.
  const Leido leido = leer_acotado(fd.get(), un_byte_mas(tope), [&](std::string_view pieza) {
    contenido.append(pieza);
    return 0;
  }, 65536);
  if (leido.fallo) return fallo(texto_de_errno(leido.fallo.error));
  if (leido.bytes > tope) return demasiado();
  return contenido;
}

Resultado<std::uint64_t> largo_de_regular(int fd) {
  struct stat datos {};
  if (::fstat(fd, &datos) != 0) return fallo(texto_de_errno(errno));
  if (S_ISDIR(datos.st_mode)) return fallo(texto_de_errno(EISDIR));
  if (!S_ISREG(datos.st_mode)) return fallo("no es un fichero normal");
  return static_cast<std::uint64_t>(datos.st_size);
}

}  // namespace tovira
