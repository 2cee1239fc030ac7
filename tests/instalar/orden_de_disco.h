// The order in which a test program removes entries, flushes folders and
// enters folders, seen by taking the place of the system's unlinkat, fsync
// and openat in the program (each call is passed on unchanged). Include it in
// one file of a test program only. While `grabar` is on, each removal is
// noted as the folder it was made in (by device and inode) and the name, each
// flush of a folder as that folder, each folder entered (an openat with
// O_DIRECTORY that succeeded) as the folder it was opened from and the name.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

namespace tovira::prueba::disco {

struct Paso {
  enum class Que { borrar, asentar, entrar } que;
  dev_t dispositivo = 0;
  ino_t nodo = 0;
  std::string nombre;  // what was removed or entered; empty for a flush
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

// How many times the folder `nombre` of the folder `padre` (an identity) was
// entered in `pasos`.
inline std::size_t entradas_en(const std::vector<Paso>& pasos, std::pair<dev_t, ino_t> padre,
                               const std::string& nombre) {
  std::size_t cuantas = 0;
  for (const Paso& p : pasos) {
    cuantas += p.que == Paso::Que::entrar && p.dispositivo == padre.first && p.nodo == padre.second && p.nombre == nombre;
  }
  return cuantas;
}

// How many times the folder `carpeta` (an identity) was flushed in `pasos`.
inline std::size_t asentadas(const std::vector<Paso>& pasos, std::pair<dev_t, ino_t> carpeta) {
  std::size_t cuantas = 0;
  for (const Paso& p : pasos) {
    cuantas += p.que == Paso::Que::asentar && p.dispositivo == carpeta.first && p.nodo == carpeta.second;
  }
  return cuantas;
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
extern "C" int openat(int carpeta, const char* nombre, int banderas, ...) {
  mode_t modo = 0;
  if ((banderas & O_CREAT) != 0 || (banderas & O_TMPFILE) == O_TMPFILE) {
    va_list resto;
    va_start(resto, banderas);
    modo = va_arg(resto, mode_t);
    va_end(resto);
  }
  const int fd = static_cast<int>(::syscall(SYS_openat, carpeta, nombre, banderas, modo));
  // Only a folder that was entered counts.
  if (fd >= 0 && (banderas & O_DIRECTORY) != 0) {
    tovira::prueba::disco::anotar(tovira::prueba::disco::Paso::Que::entrar, carpeta, nombre);
  }
  return fd;
}
