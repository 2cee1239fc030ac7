// The file work of one object, run by its series of pool tasks: the scan of
// the ".part" file, opening it, writing and hashing each buffer in order, the
// last write and the close, and the rename into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "instalar/detalle/descarga_trabajo.h"
#include "comun/fichero.h"

namespace tovira::detalle {

namespace {

constexpr std::size_t kPiezaDeLectura = 1024 * 1024;

std::span<const std::uint8_t> bytes_de(const char* datos, std::size_t largo) {
  return {reinterpret_cast<const std::uint8_t*>(datos), largo};
}

}  // namespace

void TrabajoDeBajada::disco_escanear() {
  disco_.digesto.terminar();  // a fresh digest
  std::uint64_t retenido = 0;
  // Only a regular file is read (a link is not followed, a FIFO is never
  // waited on); anything else holds nothing and is replaced when the
  // download starts again from zero.
  struct stat datos {};
  if (::lstat(parcial_.c_str(), &datos) == 0 && S_ISREG(datos.st_mode)) {
    if (static_cast<std::uint64_t>(datos.st_size) > bajada_.fichero.bytes) {
      ::unlink(parcial_.c_str());  // a failure is ignored
    } else if (const int fd = ::open(parcial_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW); fd >= 0) {
      // A read that fails ends the scan with what was read so far. The scan
      // never reads past the object's size, even from a file that grows
      // meanwhile or is no file at all.
      auto pieza = std::make_unique_for_overwrite<char[]>(kPiezaDeLectura);
      while (retenido < bajada_.fichero.bytes) {
        const std::size_t pedido =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiezaDeLectura, bajada_.fichero.bytes - retenido));
        const ssize_t n = ::read(fd, pieza.get(), pedido);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        disco_.digesto.anadir(bytes_de(pieza.get(), static_cast<std::size_t>(n)));
        retenido += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    }
  }
  entorno_.buzon->publicar([this, retenido] {
    retenido_ = retenido;
    pedir();
  });
}

void TrabajoDeBajada::disco_abrir(Decision decision) {
  // Starting again replaces whatever is there (a link, a FIFO) by a new file;
  // appending never creates the file, so one that vanished fails the job.
  if (decision == Decision::desde_cero) disco_.digesto.terminar();
  const AperturaDeEscritura apertura = abrir_para_escribir(
      parcial_, decision == Decision::desde_cero ? ModoDeEscritura::crear : ModoDeEscritura::anexar);
  disco_.fd = apertura.fd;
  if (disco_.fd >= 0) return;
  disco_.fallo = FalloDeFichero{FalloDeFichero::Clase::abrir, texto_de_errno(apertura.error)};
  avisar_fallo();
}

bool TrabajoDeBajada::disco_anadir(const Bufer& bufer) {
  disco_.digesto.anadir(bytes_de(bufer.datos.get(), bufer.usado));
  const int error = escribir_todo(disco_.fd, bufer.datos.get(), bufer.usado);
  if (error == 0) return true;
  disco_.fallo = FalloDeFichero{FalloDeFichero::Clase::escribir,
                                "no se puede escribir en " + texto_de_ruta(parcial_) + ": " + texto_de_errno(error)};
  return false;
}

void TrabajoDeBajada::disco_escribir(const Bufer& bufer) {
  if (disco_.fallo || disco_.fd < 0) return;
  if (!disco_anadir(bufer)) avisar_fallo();
}

TrabajoDeBajada::Vaciado TrabajoDeBajada::disco_vaciar(const Bufer& bufer) {
  // The last piece is a write like every other: it fails with the same text.
  if (!disco_.fallo && disco_.fd >= 0 && bufer.usado > 0) disco_anadir(bufer);
  if (disco_.fd >= 0) {
    const int al_cerrar = ::close(disco_.fd) == 0 ? 0 : errno;
    disco_.fd = -1;
    if (al_cerrar != 0 && !disco_.fallo) {
      disco_.fallo = FalloDeFichero{FalloDeFichero::Clase::vaciar, texto_de_errno(al_cerrar)};
    }
  }
  Vaciado vaciado{std::exchange(disco_.fallo, std::nullopt), a_hex(disco_.digesto.terminar())};
  return vaciado;
}

std::optional<std::string> TrabajoDeBajada::disco_colocar() {
  ::unlink(destino_.c_str());  // a failure is ignored
  if (::rename(parcial_.c_str(), destino_.c_str()) != 0) return texto_de_errno(errno);
  return std::nullopt;
}

void TrabajoDeBajada::avisar_fallo() {
  entorno_.buzon->publicar([this] {
    fallo_de_fichero_ = true;
    // A transfer that is still running stops now; the job then ends with
    // the failure once the file is closed.
    if (en_multi_) detener();
  });
}

}  // namespace tovira::detalle
