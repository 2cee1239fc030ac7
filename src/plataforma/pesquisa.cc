#include "plataforma/detalle/pesquisa.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <system_error>
#include <utility>

#include "comun/fichero.h"

namespace tovira::plataforma::detalle {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view borrado = " (deleted)";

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

// The listing of the folder `nombre` below the open `carpeta` (or of the
// path `nombre` with AT_FDCWD), never through a final link and without
// touching its access time where the system allows it (the player's own
// folders); its identity goes into `carpetas`. Empty when it cannot be
// opened.
ListaDeCarpeta listar_carpeta(int carpeta, const char* nombre, Identidades& carpetas) {
  constexpr int banderas = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Apertura abierta = Apertura::de(::openat(carpeta, nombre, banderas | O_NOATIME));
  if (!abierta && abierta.error() == EPERM) abierta = Apertura::de(::openat(carpeta, nombre, banderas));
  struct stat datos {};
  if (abierta && ::fstat(abierta.get(), &datos) == 0) carpetas.insert(identidad_de(datos));
  return ListaDeCarpeta(std::move(abierta));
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
  recorrer();
}

void Pesquisa::recorrer() {
  struct Nivel {
    ListaDeCarpeta lista;
    std::string ruta;
  };
  std::vector<Nivel> pila;
  pila.push_back({listar_carpeta(AT_FDCWD, texto_.c_str(), carpetas_), texto_});
  while (!pila.empty()) {
    Nivel& nivel = pila.back();
    const dirent* e = nivel.lista.siguiente();
    if (e == nullptr) {
      pila.pop_back();
      continue;
    }
    if (e->d_type != DT_DIR && e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    const int carpeta = nivel.lista.fd();
    std::string ruta = nivel.ruta + (nivel.ruta == "/" ? "" : "/") + e->d_name;
    if (e->d_type == DT_DIR) {
      if (pila.size() < 256) pila.push_back({listar_carpeta(carpeta, e->d_name, carpetas_), std::move(ruta)});
      continue;
    }
    struct stat datos {};
    if (::fstatat(carpeta, e->d_name, &datos, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(datos.st_mode)) {
      if (pila.size() < 256) pila.push_back({listar_carpeta(carpeta, e->d_name, carpetas_), std::move(ruta)});
    } else if (S_ISREG(datos.st_mode) && (datos.st_mode & 0111) != 0) {
      ejecutables_.push_back({std::move(ruta), identidad_de(datos), datos.st_nlink});
    }
  }
}

bool Pesquisa::por_nombre(std::string_view usada) const {
  if (!usada.starts_with(texto_)) return false;
  return usada.size() == texto_.size() || texto_ == "/" || usada[texto_.size()] == '/';
}

bool Pesquisa::abarca_enlace(int dir, const char* nombre) const {
  struct stat datos {};
  return !carpetas_.empty() && ::fstatat(dir, nombre, &datos, 0) == 0 && carpetas_.contains(identidad_de(datos));
}

bool Pesquisa::abarca(std::string_view usada, Tipo tipo) {
  if (por_nombre(usada)) return true;
  if (carpetas_.empty() || !usada.starts_with('/')) return false;
  if (tipo == Tipo::cualquiera) {
    if (const auto propia = carpeta_nombrada(usada)) return *propia;
  }
  return carpeta_nombrada(padre_de(usada)).value_or(false);
}

std::optional<bool> Pesquisa::carpeta_nombrada(std::string_view ruta) {
  if (const auto vista = nombradas_.find(ruta); vista != nombradas_.end()) return vista->second;
  std::string texto(ruta);
  struct stat datos {};
  std::optional<bool> suya;
  if (::stat(texto.c_str(), &datos) == 0 && S_ISDIR(datos.st_mode)) suya = carpetas_.contains(identidad_de(datos));
  nombradas_.emplace(std::move(texto), suya);
  return suya;
}

}  // namespace tovira::plataforma::detalle
