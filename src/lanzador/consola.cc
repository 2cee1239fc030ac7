/*
 * Serialises console lines through one process-wide mutex and lets each console run keep the first
 * write error it met, stopping its cancellable work on it.
 */
#include "lanzador/consola.h"

#include <cerrno>
#include <mutex>

#include "comun/fichero.h"

namespace tovira {

namespace {

std::mutex lineas;

}  // namespace

int escribir_linea(std::FILE* donde, std::string_view linea) {
  std::lock_guard guarda(lineas);
  // errno is cleared first so that a failure that sets no errno is reported as EIO rather than as
  // a stale code.
  errno = 0;
  const bool bien = std::fwrite(linea.data(), 1, linea.size(), donde) == linea.size() &&
                    std::fputc('\n', donde) != EOF && std::fflush(donde) == 0;
  if (bien) return 0;
  const int error = errno != 0 ? errno : EIO;
  std::clearerr(donde);
  return error;
}

void SalidaDeConsola::escribir(std::string_view linea) {
  const int error = escribir_linea(stdout, linea);
  if (error == 0) return;
  std::lock_guard guarda(cerrojo_);
  if (error_ != 0) return;
  error_ = error;
  if (cancelacion_) cancelacion_->store(true);
}

std::optional<std::string> SalidaDeConsola::fallo() const {
  std::lock_guard guarda(cerrojo_);
  if (error_ == 0) return std::nullopt;
  return texto_no_se_puede("escribir en", "la salida", texto_de_errno(error_));
}

}  // namespace tovira
