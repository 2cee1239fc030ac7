#include "comun/fichero/carpetas.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>

#include "comun/fichero/arbol.h"

namespace tovira {

using Paso = FalloDeDisco::Paso;

ListaDeCarpeta::ListaDeCarpeta(Apertura carpeta) {
  if (!carpeta) {
    error_ = carpeta.error();
    return;
  }
  lista_ = ::fdopendir(carpeta.get());
  if (lista_ == nullptr) {
    error_ = errno;  // `carpeta` closes the descriptor on the way out
    return;
  }
  std::move(carpeta).tomar().soltar();  // closedir closes it from now on
}

ListaDeCarpeta::~ListaDeCarpeta() {
  // A listing only reads: a failed close loses nothing.
  if (lista_ != nullptr) (void)::closedir(lista_);
}

int ListaDeCarpeta::fd() const noexcept { return lista_ != nullptr ? ::dirfd(lista_) : -1; }

const dirent* ListaDeCarpeta::siguiente() {
  if (lista_ == nullptr || error_ != 0) return nullptr;
  for (;;) {
    errno = 0;  // readdir tells its end from an error only by errno
    const dirent* e = ::readdir(lista_);
    if (e == nullptr) {
      error_ = errno;
      return nullptr;
    }
    const std::string_view nombre = e->d_name;
    if (nombre != "." && nombre != "..") return e;
  }
}

Apertura abrir_para_escribir_en(int carpeta, const char* nombre, ModoDeEscritura modo) {
  if (modo == ModoDeEscritura::crear) {
    if (const auto f = borrar_arbol(carpeta, nombre)) return Apertura::fallida(f.error);
  }
  Apertura abierta = Apertura::de(
      modo == ModoDeEscritura::crear
          ? ::openat(carpeta, nombre, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)
          : ::openat(carpeta, nombre, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!abierta) return abierta;
  struct stat datos {};
  if (::fstat(abierta.get(), &datos) != 0) return Apertura::fallida(errno);
  // A second name elsewhere would be written through: only a file of one
  // name is appended to.
  if (!S_ISREG(datos.st_mode) || datos.st_nlink != 1) return Apertura::fallida(EINVAL);
  if ((datos.st_mode & 07777) != modo_de_fichero && ::fchmod(abierta.get(), modo_de_fichero) != 0) {
    return Apertura::fallida(errno);
  }
  return abierta;
}

Apertura abrir_carpeta(const std::filesystem::path& ruta, SiFalta si_falta) {
  if (si_falta == SiFalta::crear && !ruta.empty()) {
    std::error_code error;
    std::filesystem::create_directories(ruta, error);
    if (error) return Apertura::fallida(error.value());
  }
  return Apertura::de(::open(ruta.empty() ? "." : ruta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Apertura abrir_subcarpeta(int carpeta, const std::string& nombre, SiFalta si_falta, SiEnlace si_enlace) {
  const int banderas = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (del_jugador(si_enlace) ? 0 : O_NOFOLLOW);
  const char* entrada = nombre.c_str();
  int error = 0;
  for (int vuelta = 0; vuelta < 4; ++vuelta) {
    Apertura abierta = Apertura::de(::openat(carpeta, entrada, banderas));
    if (abierta) return abierta;
    error = abierta.error();
    if (error == ENOENT) {
      if (si_falta == SiFalta::fallar) break;
      // Made by someone else meanwhile is as good as made here.
      if (::mkdirat(carpeta, entrada, 0777) != 0) {
        if (errno != EEXIST) {
          error = errno;
          break;
        }
        // Where the open followed a link to nothing, that link is damage in
        // a repair: it goes as itself.
        struct stat datos {};
        if (si_enlace == SiEnlace::seguir_o_reemplazar && ::fstatat(carpeta, entrada, &datos, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(datos.st_mode) && ::unlinkat(carpeta, entrada, 0) != 0 && errno != ENOENT) {
          error = errno;
          break;
        }
      }
      continue;
    }
    // A final link gives ELOOP on some systems: it is "not a folder" all the same.
    if (error != ELOOP && error != ENOTDIR) break;
    // A followed link that loops says so; nothing is replaced then.
    if (si_enlace == SiEnlace::seguir) break;
    if (si_enlace == SiEnlace::rechazar) return Apertura::fallida(ENOTDIR);
    struct stat datos {};
    if (::fstatat(carpeta, entrada, &datos, AT_SYMLINK_NOFOLLOW) != 0) {
      error = errno;
      if (error == ENOENT) continue;
      break;
    }
    // Another writer (a download job beside this one) may have replaced the
    // entry by a folder since the open failed: open that one, never remove it.
    if (S_ISDIR(datos.st_mode)) continue;
    // A link, a file or a FIFO goes as itself; a folder that appears in the
    // meantime refuses the unlink and is opened in the next round.
    if (::unlinkat(carpeta, entrada, 0) != 0 && errno != ENOENT && errno != EISDIR) {
      error = errno;
      break;
    }
  }
  return Apertura::fallida(error);
}

Apertura abrir_debajo(int carpeta, const std::filesystem::path& relativa, SiFalta si_falta, SiEnlace si_enlace) {
  Apertura actual = Apertura::de(::openat(carpeta, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& parte : relativa) {
    if (!actual) break;
    if (parte.empty() || parte == ".") continue;
    actual = abrir_subcarpeta(actual.get(), parte.string(), si_falta, si_enlace);
  }
  return actual;
}

Apertura abrir_carpeta_propia(int carpeta, const std::string& nombre) {
  for (int vuelta = 0; vuelta < 3; ++vuelta) {
    Apertura abierta = abrir_subcarpeta(carpeta, nombre, SiFalta::crear, SiEnlace::reemplazar);
    if (abierta || abierta.error() != ENOTDIR) return abierta;
    // Only what is not a folder goes: a folder here now is another job's.
    if (::unlinkat(carpeta, nombre.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
      return Apertura::fallida(errno);
    }
  }
  return Apertura::fallida(ENOTDIR);
}

Apertura abrir_regular_en(int carpeta, const char* nombre, SiEnlace final) {
  const int banderas = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (del_jugador(final) ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(carpeta, nombre, banderas);
  } while (fd < 0 && errno == EINTR);
  Apertura abierta = Apertura::de(fd);
  if (!abierta) return abierta;
  struct stat datos {};
  if (::fstat(fd, &datos) != 0) return Apertura::fallida(errno);
  if (S_ISDIR(datos.st_mode)) return Apertura::fallida(EISDIR);
  if (!S_ISREG(datos.st_mode)) return Apertura::fallida(EINVAL);
  return abierta;
}

Apertura tomar_cerrojo_en(int carpeta, const char* nombre) {
  constexpr int banderas = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int vez = 0; vez < 8; ++vez) {
    // An existing file is opened first: the folder need not be writable by
    // this account for that, nor the file of its own.
    Apertura abierto = Apertura::de(::openat(carpeta, nombre, banderas));
    if (!abierto && abierto.error() == ENOENT) {
      abierto = Apertura::de(::openat(carpeta, nombre, banderas | O_CREAT | O_EXCL, 0644));
      if (!abierto && abierto.error() == EEXIST) continue;  // made meanwhile
      // The mode asked for, whatever this process's umask takes away.
      if (abierto) (void)::fchmod(abierto.get(), 0644);
    }
    if (!abierto && abierto.error() != ELOOP) return abierto;
    struct stat datos {};
    if (abierto && ::fstat(abierto.get(), &datos) != 0) return Apertura::fallida(errno);
    if (!abierto || !S_ISREG(datos.st_mode)) {
      // Never a lock file, so nobody holds a lock on it.
      if (const auto f = borrar_arbol(carpeta, nombre)) return Apertura::fallida(f.error);
      continue;
    }
    if (::flock(abierto.get(), LOCK_EX | LOCK_NB) != 0) return Apertura::fallida(errno);
    return abierto;
  }
  return Apertura::fallida(EAGAIN);
}

int CaminoDeCarpetas::abrir(std::string_view relativa) {
  error_ = 0;
  mas_honda_ = Descriptor();
  std::size_t nivel = 0;  // components of `relativa` met so far
  bool compartido = true;  // all of them are those of the last path
  int actual = raiz_;
  while (!relativa.empty()) {
    const std::size_t barra = relativa.find('/');
    const std::string_view parte = relativa.substr(0, barra);
    relativa.remove_prefix(barra == std::string_view::npos ? relativa.size() : barra + 1);
    if (parte.empty() || parte == ".") continue;
    if (compartido && nivel < abiertas_.size() && nombres_[nivel] == parte) {
      actual = abiertas_[nivel++].get();
      continue;
    }
    if (compartido) {
      // From here on the path parts from the last one: what was held below goes.
      compartido = false;
      nombres_.resize(std::min(nivel, nombres_.size()));
      abiertas_.resize(std::min(nivel, abiertas_.size()));
    }
    Apertura abierta = abrir_subcarpeta(actual, std::string(parte), si_falta_, si_enlace_);
    if (!abierta) {
      error_ = abierta.error();
      mas_honda_ = Descriptor();
      return -1;
    }
    ++entradas_;
    if (abiertas_.size() < niveles_guardados && nivel == abiertas_.size()) {
      nombres_.emplace_back(parte);
      abiertas_.push_back(std::move(abierta).tomar());
      actual = abiertas_.back().get();
    } else {
      mas_honda_ = std::move(abierta).tomar();
      actual = mas_honda_.get();
    }
    ++nivel;
  }
  return actual;
}

}  // namespace tovira
