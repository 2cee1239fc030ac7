// The order in which a test program removes entries and flushes folders,
// seen by taking the place of the system's unlinkat and fsync in the program
// (each call is passed on unchanged). Include it in one file of a test
// program only. While `grabar` is on, each removal is noted as the folder it
// was made in (by device and inode) and the name, each flush of a folder as
// that folder.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace tovira::prueba::disco {

struct Paso {
  enum class Que { borrar, asentar } que;
  dev_t dispositivo = 0;
  ino_t nodo = 0;
  std::string nombre;  // what was removed; empty for a flush
};

inline std::atomic<bool> grabar{false};
inline std::mutex cerrojo;
inline std::vector<Paso>& pasos() {
  static std::vector<Paso> lista;
  return lista;
}

inline void anotar(Paso::Que que, int carpeta, const char* nombre) {
  if (!grabar.load()) return;
  struct stat datos {};
  if (::fstat(carpeta, &datos) != 0 || !S_ISDIR(datos.st_mode)) return;
  std::lock_guard guarda(cerrojo);
  pasos().push_back({que, datos.st_dev, datos.st_ino, nombre == nullptr ? "" : nombre});
}

// The steps noted so far, and a fresh start.
inline std::vector<Paso> recoger() {
  std::lock_guard guarda(cerrojo);
  return std::exchange(pasos(), {});
}

// The identity of the folder `ruta`.
inline std::pair<dev_t, ino_t> identidad(const std::string& ruta) {
  struct stat datos {};
  ::stat(ruta.c_str(), &datos);
  return {datos.st_dev, datos.st_ino};
}

}  // namespace tovira::prueba::disco

extern "C" int fsync(int fd) {
  tovira::prueba::disco::anotar(tovira::prueba::disco::Paso::Que::asentar, fd, nullptr);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int unlinkat(int carpeta, const char* nombre, int banderas) {
  // Noted before it happens: the folder may be the one that goes.
  tovira::prueba::disco::anotar(tovira::prueba::disco::Paso::Que::borrar, carpeta, nombre);
  return static_cast<int>(::syscall(SYS_unlinkat, carpeta, nombre, banderas));
}
