#include "plataforma/detalle/pesquisa.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <system_error>
#include <utility>

#include "comun/fichero.h"

namespace tovira::plataforma::detalle {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view borrado = " (deleted)";

// The kernel's NTFS drivers (the old one's and ntfs3's mark), not in every
// set of headers.
constexpr unsigned long ntfs = 0x5346544e;
constexpr unsigned long ntfs3 = 0x7366746e;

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
      candidatos_.push_back({{std::move(ruta), identidad_de(datos), datos.st_nlink},
                             sin_bits_de_ejecucion(datos.st_dev, carpeta)});
    }
  }
}

bool Pesquisa::sin_bits_de_ejecucion(dev_t dispositivo, int carpeta) {
  if (const auto visto = sin_bits_.find(dispositivo); visto != sin_bits_.end()) return visto->second;
  struct statfs datos {};
  bool sin_bits = false;
  if (::fstatfs(carpeta, &datos) == 0) {
    switch (static_cast<unsigned long>(datos.f_type)) {
      case MSDOS_SUPER_MAGIC:
      case EXFAT_SUPER_MAGIC:
      case ntfs:
      case ntfs3:
      case FUSE_SUPER_MAGIC:  // exFAT and NTFS drivers among them; one that keeps the bits costs a few reads
        sin_bits = true;
        break;
      default:
        break;
    }
  }
  sin_bits_.emplace(dispositivo, sin_bits);
  return sin_bits;
}

namespace {

// Whether the regular file `ruta` starts as a program the kernel runs: an
// ELF image or a script ("#!"). It is opened for reading only.
bool es_programa(const std::string& ruta) {
  const Descriptor fd(::open(ruta.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOATIME));
  const Descriptor otro(fd.get() < 0 && errno == EPERM ? ::open(ruta.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1);
  const int abierto = fd.get() >= 0 ? fd.get() : otro.get();
  // One that cannot be read is judged as a program: nothing is decided on a guess.
  if (abierto < 0) return true;
  char inicio[4] = {};
  ssize_t n = 0;
  do n = ::pread(abierto, inicio, sizeof inicio, 0); while (n < 0 && errno == EINTR);
  if (n < 0) return true;
  const std::string_view leido(inicio, static_cast<std::size_t>(n));
  return leido.starts_with("\x7f" "ELF") || leido.starts_with("#!");
}

// Which of `candidatos` are programs. Where many files must be read (a big
// build on a disk without execute bits, often a disk in user space whose
// every open is a round trip to its driver), a few threads read them side
// by side; each answer goes to its own slot.
std::vector<char> programas_entre(const std::vector<Pesquisa::Ejecutable*>& candidatos) {
  std::vector<char> son(candidatos.size(), 0);
  const auto leer = [&](std::size_t desde, std::size_t paso) {
    for (std::size_t i = desde; i < candidatos.size(); i += paso) son[i] = es_programa(candidatos[i]->ruta);
  };
  constexpr std::size_t por_hilo = 256;
  const std::size_t hilos = std::min<std::size_t>(4, candidatos.size() / por_hilo);
  std::vector<std::thread> ayudantes;
  try {
    for (std::size_t h = 1; h < hilos; ++h) ayudantes.emplace_back(leer, h, hilos);
  } catch (const std::system_error&) {
    // Fewer helpers: the files they would have read are read here.
    for (std::size_t h = ayudantes.size() + 1; h < hilos; ++h) leer(h, hilos);
  }
  leer(0, std::max<std::size_t>(hilos, 1));
  for (std::thread& t : ayudantes) t.join();
  return son;
}

}  // namespace

const std::vector<Pesquisa::Ejecutable>& Pesquisa::ejecutables() {
  if (!ejecutables_) {
    std::vector<Ejecutable*> por_leer;
    for (Candidato& c : candidatos_) {
      if (c.sin_bits) por_leer.push_back(&c.ejecutable);
    }
    const std::vector<char> son = programas_entre(por_leer);
    ejecutables_.emplace();
    std::size_t leido = 0;
    for (Candidato& c : candidatos_) {
      if (!c.sin_bits || son[leido++]) ejecutables_->push_back(std::move(c.ejecutable));
    }
    candidatos_.clear();
  }
  return *ejecutables_;
}

bool Pesquisa::por_nombre(std::string_view usada) const {
  if (!usada.starts_with(texto_)) return false;
  return usada.size() == texto_.size() || texto_ == "/" || usada[texto_.size()] == '/';
}

bool Pesquisa::abarca_enlace(int dir, const char* nombre) const {
  struct stat datos {};
  return !carpetas_.empty() && ::fstatat(dir, nombre, &datos, 0) == 0 && carpetas_.contains(identidad_de(datos));
}

bool Pesquisa::abarca(std::string_view usada, Tipo tipo, std::string_view vista) {
  if (por_nombre(usada)) return true;
  if (carpetas_.empty() || !usada.starts_with('/')) return false;
  std::string desde_su_vista;
  const auto en_su_vista = [&](std::string_view ruta) -> std::string_view {
    if (vista.empty()) return ruta;
    desde_su_vista.assign(vista).append(ruta == "/" ? std::string_view() : ruta);
    return desde_su_vista;
  };
  if (tipo == Tipo::cualquiera) {
    if (const auto propia = carpeta_nombrada(en_su_vista(usada))) return *propia;
  }
  return carpeta_nombrada(en_su_vista(padre_de(usada))).value_or(false);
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
