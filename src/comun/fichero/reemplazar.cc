#include "comun/fichero/reemplazar.h"

#include <fcntl.h>

#include <cstdio>

#include "comun/fichero/arbol.h"
#include "comun/fichero/descriptor.h"

namespace tovira {

using Paso = FalloDeDisco::Paso;

namespace {

std::filesystem::path con_sufijo(const std::filesystem::path& ruta, const char* sufijo) {
  std::filesystem::path nueva = ruta;
  nueva += sufijo;
  return nueva;
}

// Removes whatever `ruta` names, as itself: a link goes, never what it points
// to. A missing entry is no failure. Gives 0 or the errno.
int quitar_entrada(const std::filesystem::path& ruta) {
  if (::unlink(ruta.c_str()) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR) return errno;
  // A folder where the program's own temporary file goes (it never makes
  // one there) would block every later write: it goes with what is in it.
  const std::filesystem::path padre = ruta.parent_path().empty() ? std::filesystem::path(".") : ruta.parent_path();
  const Descriptor carpeta(::open(padre.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (carpeta.get() < 0) return errno;
  return borrar_arbol(carpeta.get(), ruta.filename().string()).error;
}

}  // namespace

FalloDeDisco reemplazar_entero(const std::filesystem::path& destino, std::string_view contenido, mode_t modo) {
  const std::filesystem::path nuevo = con_sufijo(destino, ".nuevo");
  const auto fallo_al_escribir = [&](int e) { return FalloDeDisco{e, Paso::escribir, nuevo}; };
  const auto fallo_al_renombrar = [&](int e) { return FalloDeDisco{e, Paso::renombrar, destino}; };
  if (const int e = quitar_entrada(nuevo); e != 0) return fallo_al_escribir(e);
  Descriptor fd(::open(nuevo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modo));
  if (fd.get() < 0) return fallo_al_escribir(errno);
  if (const auto f = escribir_todo(fd.get(), contenido.data(), contenido.size())) return fallo_al_escribir(f.error);
  if (::fsync(fd.get()) != 0) return fallo_al_escribir(errno);
  if (const auto f = fd.cerrar()) return fallo_al_escribir(f.error);
  if (::rename(nuevo.c_str(), destino.c_str()) != 0) return fallo_al_renombrar(errno);
  // The rename is only durable once the folder is: a failed flush is a failed save.
  if (const auto f = asentar_carpeta(destino.parent_path().empty() ? "." : destino.parent_path())) {
    return fallo_al_renombrar(f.error);
  }
  return {};
}

FalloDeDisco asentar_carpeta(const std::filesystem::path& carpeta) {
  const Descriptor fd(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fallo_en(Paso::abrir);
  if (::fsync(fd.get()) != 0) return fallo_en(Paso::asentar);
  return {};
}

}  // namespace tovira
