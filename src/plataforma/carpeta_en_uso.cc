// Whether some program runs from a folder, asked of the system's process
// table (/proc), since nothing here stops a running program's files from
// being deleted. A program counts by everything that ties it to files: its
// working folder, its executable, what it has mapped (libraries, data files)
// and what it has open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "comun/fichero.h"
#include "plataforma/procesos.h"

namespace tovira::plataforma {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view borrado = " (deleted)";

// The folder as the system writes the paths it gives: absolute, links
// resolved as far as the path exists, no "." or "..", no trailing separator.
std::string forma_del_sistema(const fs::path& carpeta) {
  std::error_code error;
  fs::path absoluta = fs::absolute(carpeta, error);
  if (error) absoluta = carpeta;
  fs::path resuelta = fs::weakly_canonical(absoluta, error);
  std::string texto = (error ? absoluta.lexically_normal() : resuelta).string();
  while (texto.size() > 1 && texto.back() == '/') texto.pop_back();
  return texto;
}

// The path `usada` as the system gives it, without the mark it adds after
// the old path of what was deleted while in use: that still counts there.
std::string_view sin_marca(std::string_view usada) {
  return usada.ends_with(borrado) ? usada.substr(0, usada.size() - borrado.size()) : usada;
}

// True when the path `usada` (without the mark) is `carpeta` or below it.
bool debajo_de(std::string_view usada, std::string_view carpeta) {
  if (!usada.starts_with(carpeta)) return false;
  return usada.size() == carpeta.size() || carpeta == "/" || usada[carpeta.size()] == '/';
}

// The target of the link `nombre` in the open folder `carpeta`, without the
// mark of a deleted target; empty when it cannot be read (a process that
// ended, a kernel thread, no permission).
std::string destino_de(int carpeta, const char* nombre) {
  std::string destino(512, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(carpeta, nombre, destino.data(), destino.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < destino.size()) {
      destino.resize(sin_marca(std::string_view(destino.data(), static_cast<std::size_t>(n))).size());
      return destino;
    }
    destino.resize(destino.size() * 2);
  }
}

// The first mapped file of the open maps table `fd` that lies below
// `carpeta`. Each line is "address perms offset device inode path"; the
// fields before the path hold no "/", so the path starts at the first one.
std::optional<std::string> mapa_debajo(int fd, std::string_view carpeta) {
  std::string pendiente;
  constexpr std::size_t largo = 65536;
  auto trozo = std::make_unique_for_overwrite<char[]>(largo);
  const auto mirar = [&](std::string_view linea) -> std::optional<std::string> {
    const auto barra = linea.find('/');
    if (barra == std::string_view::npos) return std::nullopt;
    const std::string_view ruta = sin_marca(linea.substr(barra));
    if (debajo_de(ruta, carpeta)) return std::string(ruta);
    return std::nullopt;
  };
  while (true) {
    const ssize_t n = ::read(fd, trozo.get(), largo);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pendiente.append(trozo.get(), static_cast<std::size_t>(n));
    std::size_t inicio = 0;
    for (auto fin = pendiente.find('\n'); fin != std::string::npos; fin = pendiente.find('\n', inicio)) {
      if (auto hallada = mirar(std::string_view(pendiente).substr(inicio, fin - inicio))) return hallada;
      inicio = fin + 1;
    }
    pendiente.erase(0, inicio);
  }
  return mirar(pendiente);
}

struct CerrarLista {
  void operator()(DIR* lista) const { ::closedir(lista); }
};
using Lista = std::unique_ptr<DIR, CerrarLista>;

// The listing of the folder `nombre` of the open folder `carpeta`; empty with
// errno set when it cannot be opened.
Lista abrir_lista(int carpeta, const char* nombre) {
  Apertura abierta = abrir_subcarpeta(carpeta, nombre, SiFalta::fallar);
  if (!abierta) {
    errno = abierta.error();
    return Lista();
  }
  Lista lista(::fdopendir(abierta.get()));
  if (!lista) {
    const int e = errno;
    abierta = Apertura::fallida(e);  // closes it
    errno = e;
    return lista;
  }
  std::move(abierta).tomar().soltar();  // the listing closes it
  return lista;
}

// What the process whose /proc folder is open as `proceso` uses below
// `carpeta`, cheapest evidence first.
std::optional<std::string> uso_del_proceso(int proceso, std::string_view carpeta) {
  for (const char* enlace : {"cwd", "exe"}) {
    std::string destino = destino_de(proceso, enlace);
    if (!destino.empty() && debajo_de(destino, carpeta)) return destino;
  }
  if (auto lista = abrir_lista(proceso, "fd")) {
    while (const dirent* e = ::readdir(lista.get())) {
      if (e->d_name[0] == '.') continue;
      std::string destino = destino_de(::dirfd(lista.get()), e->d_name);
      if (!destino.empty() && debajo_de(destino, carpeta)) return destino;
    }
  }
  const Descriptor mapas(::openat(proceso, "maps", O_RDONLY | O_CLOEXEC));
  if (mapas.get() >= 0) return mapa_debajo(mapas.get(), carpeta);
  return std::nullopt;
}

bool es_numero(const char* texto) {
  if (*texto == '\0') return false;
  for (; *texto != '\0'; ++texto) {
    if (*texto < '0' || *texto > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<CarpetaEnUso> carpeta_en_uso(const fs::path& carpeta) {
  const std::string comparable = forma_del_sistema(carpeta);
  const auto sin_saber = [&](int e) {
    return CarpetaEnUso{carpeta, "no se sabe qué programas están en marcha: " + texto_de_errno(e)};
  };
  // An empty /proc (not mounted) would say "nothing runs": the table must at
  // least show this very process.
  if (destino_de(AT_FDCWD, "/proc/self/cwd").empty()) return sin_saber(errno);
  const Lista lista = abrir_lista(AT_FDCWD, "/proc");
  if (!lista) return sin_saber(errno);
  const int tabla = ::dirfd(lista.get());
  const std::string propio = std::to_string(::getpid());
  const uid_t usuario = ::geteuid();
  while (const dirent* e = ::readdir(lista.get())) {
    if (!es_numero(e->d_name) || e->d_name == propio) continue;
    struct stat datos {};
    if (::fstatat(tabla, e->d_name, &datos, 0) != 0 || datos.st_uid != usuario) continue;
    const Apertura proceso = abrir_subcarpeta(tabla, e->d_name, SiFalta::fallar);
    if (!proceso) continue;  // it has ended meanwhile
    if (auto usada = uso_del_proceso(proceso.get(), comparable)) {
      return CarpetaEnUso{fs::path(std::move(*usada)), texto_de_errno(EBUSY)};
    }
  }
  return std::nullopt;
}

}  // namespace tovira::plataforma
