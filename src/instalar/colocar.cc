#include "instalar/colocar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "url/detalle/codificacion.h"
#include "comun/fichero.h"

namespace tovira {

namespace {

// Copies the rest of `entrada` to `salida`: copy_file_range while the kernel
// takes it (no data through user space), else plain reads and writes.
int copiar_contenido(int entrada, int salida) {
  bool en_nucleo = true;
  for (;;) {
    if (en_nucleo) {
      const ssize_t n = ::copy_file_range(entrada, nullptr, salida, nullptr, std::size_t{1} << 30, 0);
      if (n == 0) return 0;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) return errno;
      en_nucleo = false;
    }
    char bufer[1 << 16];
    const ssize_t n = ::read(entrada, bufer, sizeof bufer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int e = escribir_todo(salida, bufer, static_cast<std::size_t>(n)); e != 0) return e;
  }
}

// The ordinary copy of a file: same content, same permission bits.
int copiar(const std::filesystem::path& origen, const std::filesystem::path& destino) {
  Descriptor entrada(::open(origen.c_str(), O_RDONLY | O_CLOEXEC));
  if (entrada.get() < 0) return errno;
  struct stat datos {};
  if (::fstat(entrada.get(), &datos) != 0) return errno;
  Descriptor salida(::open(destino.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, datos.st_mode & 07777));
  if (salida.get() < 0) return errno;
  int error = copiar_contenido(entrada.get(), salida.get());
  const int al_cerrar = salida.cerrar();
  if (error == 0) error = al_cerrar;
  if (error != 0) ::unlink(destino.c_str());
  return error;
}

}  // namespace

Resultado<void> colocar_fichero(const std::filesystem::path& origen, const std::filesystem::path& destino) {
  if (const auto padre = destino.parent_path(); !padre.empty()) {
    std::error_code error;
    std::filesystem::create_directories(padre, error);
    if (error) return fallo(error.message());
  }
  // A target that already is the source (the same path, or a link made
  // earlier) stays: deleting it first would lose the content.
  if (std::error_code igual; std::filesystem::equivalent(origen, destino, igual)) return {};
  ::unlink(destino.c_str());
  if (::link(origen.c_str(), destino.c_str()) == 0) return {};
  if (const int error = copiar(origen, destino); error != 0) return fallo(texto_de_errno(error));
  return {};
}

std::string texto_de_ruta(const std::filesystem::path& ruta) { return url::detalle::utf8_saneado(ruta.native()); }

}  // namespace tovira
