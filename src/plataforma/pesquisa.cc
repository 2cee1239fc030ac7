#include "plataforma/detalle/pesquisa.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>
#include <vector>

#include "comun/fichero.h"

namespace tovira::plataforma::detalle {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view borrado = " (deleted)";
constexpr int por_la_ruta = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string sin_separador_final(std::string texto) {
  while (texto.size() > 1 && texto.back() == '/') texto.pop_back();
  return texto;
}

Identidad identidad_de(const struct stat& datos) { return {datos.st_dev, datos.st_ino}; }

// The folder that holds the absolute path `ruta`.
std::string_view padre_de(std::string_view ruta) {
  const auto barra = ruta.rfind('/');
  return barra == 0 || barra == std::string_view::npos ? ruta.substr(0, 1) : ruta.substr(0, barra);
}

}  // namespace

fs::path forma_comparable(const fs::path& carpeta) {
  std::error_code error;
  fs::path absoluta = fs::absolute(carpeta, error);
  if (error) return carpeta.lexically_normal();
  fs::path resuelta = fs::weakly_canonical(absoluta, error);
  return error ? absoluta.lexically_normal() : resuelta;
}

std::string_view sin_marca_de_borrado(std::string_view usada) {
  return usada.ends_with(borrado) ? usada.substr(0, usada.size() - borrado.size()) : usada;
}

Pesquisa::Pesquisa(const fs::path& carpeta) : texto_(sin_separador_final(forma_comparable(carpeta).string())) {
  struct stat datos {};
  if (::stat(carpeta.c_str(), &datos) == 0 && S_ISDIR(datos.st_mode)) carpeta_ = identidad_de(datos);
}

bool Pesquisa::por_nombre(std::string_view usada) const {
  if (!usada.starts_with(texto_)) return false;
  return usada.size() == texto_.size() || texto_ == "/" || usada[texto_.size()] == '/';
}

bool Pesquisa::abarca_enlace(int dir, const char* nombre) {
  if (!carpeta_) return false;
  struct stat datos {};
  if (::fstatat(dir, nombre, &datos, 0) != 0 || !S_ISDIR(datos.st_mode)) return false;
  const Identidad id = identidad_de(datos);
  if (id == *carpeta_) return true;
  if (const auto vista = vistas_.find(id); vista != vistas_.end()) return vista->second;
  const Descriptor seguida(::openat(dir, nombre, por_la_ruta));
  return seguida.get() >= 0 && dentro(seguida.get());
}

bool Pesquisa::abarca(std::string_view usada, Tipo tipo) {
  if (por_nombre(usada)) return true;
  if (!carpeta_ || !usada.starts_with('/')) return false;
  if (tipo == Tipo::cualquiera) {
    if (const auto propia = carpeta_nombrada(usada)) return *propia;
  }
  return carpeta_nombrada(padre_de(usada)).value_or(false);
}

std::optional<bool> Pesquisa::carpeta_nombrada(std::string_view ruta) {
  if (const auto vista = nombradas_.find(ruta); vista != nombradas_.end()) return vista->second;
  std::string texto(ruta);
  const Descriptor abierta(::open(texto.c_str(), por_la_ruta));
  std::optional<bool> dentro_de_ella;
  if (abierta.get() >= 0) dentro_de_ella = dentro(abierta.get());
  nombradas_.emplace(std::move(texto), dentro_de_ella);
  return dentro_de_ella;
}

bool Pesquisa::dentro(int fd) {
  // Every folder met on the way gets the answer, so the next walk through
  // the same folders (every library of every process lives in a few) stops
  // at the first one.
  std::vector<Identidad> camino;
  bool resultado = false;
  Descriptor subida;
  for (int actual = fd; camino.size() < 4096;) {
    struct stat datos {};
    if (::fstat(actual, &datos) != 0) break;
    const Identidad id = identidad_de(datos);
    if (id == *carpeta_) {
      resultado = true;
      break;
    }
    if (const auto vista = vistas_.find(id); vista != vistas_.end()) {
      resultado = vista->second;
      break;
    }
    if (!camino.empty() && camino.back() == id) break;  // the root is its own parent
    camino.push_back(id);
    subida = Descriptor(::openat(actual, "..", por_la_ruta));
    actual = subida.get();
    if (actual < 0) break;
  }
  for (const Identidad& id : camino) vistas_.emplace(id, resultado);
  return resultado;
}

}  // namespace tovira::plataforma::detalle
