/*
 * Builds a whole-file replace by path on reemplazar_por_partes_en: it opens the parent folder and
 * writes the content as one piece. It also flushes a folder named by path.
 */
#include "comun/fichero/reemplazar.h"

#include <fcntl.h>

#include "comun/fichero/carpetas.h"
#include "comun/fichero/descriptor.h"
#include "comun/fichero/escritura.h"

namespace tovira {

using Paso = FalloDeDisco::Paso;

FalloDeDisco reemplazar_entero(const std::filesystem::path& destino, std::string_view contenido, mode_t modo) {
  const std::filesystem::path padre = destino.parent_path();
  const Apertura carpeta = abrir_carpeta(padre, SiFalta::fallar);
  // A folder that cannot be opened is reported as a failed write of the ".nuevo" name, with the
  // open's errno.
  FalloDeDisco f = carpeta ? reemplazar_por_partes_en(carpeta.get(), destino.filename().string(),
                                                      [&](EscrituraPorPartes& salida) { salida.anadir(contenido); }, modo)
                           : FalloDeDisco{carpeta.error(), Paso::escribir, destino.filename().string() + ".nuevo"};
  // The names it gives are those of the folder it wrote in; the caller named the file by its path.
  if (f) f.ruta = padre / f.ruta;
  return f;
}

FalloDeDisco asentar_carpeta(const std::filesystem::path& carpeta) {
  const Descriptor fd(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fallo_en(Paso::abrir);
  // Descriptor closes the folder on each return path.
  if (::fsync(fd.get()) != 0) return fallo_en(Paso::asentar);
  return {};
}

}  // namespace tovira
