#include "comun/fichero.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdio>

#include <algorithm>
#include <memory>
#include <vector>

namespace tovira {

namespace {

using Paso = FalloDeDisco::Paso;

// A failure at `paso`: by default that of the call that just set errno.
FalloDeDisco fallo_en(Paso paso, int error = errno) { return {.error = error, .paso = paso}; }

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

Leido leer_acotado(int fd, std::uint64_t hasta, const std::function<int(std::string_view)>& por_pieza,
                   std::size_t pieza, const Cancelacion& cancelacion) {
  const std::size_t largo = static_cast<std::size_t>(std::min<std::uint64_t>(pieza, hasta));
  auto trozo = std::make_unique_for_overwrite<char[]>(largo);
  Leido leido;
  const auto parar = [&](int e) { return Leido{leido.bytes, fallo_en(Paso::leer, e)}; };
  while (leido.bytes < hasta) {
    if (cancelado(cancelacion)) return parar(ECANCELED);
    const std::size_t pedido = static_cast<std::size_t>(std::min<std::uint64_t>(largo, hasta - leido.bytes));
    const ssize_t n = ::read(fd, trozo.get(), pedido);
    if (n < 0) {
      if (errno == EINTR) continue;
      return parar(errno);
    }
    if (n == 0) break;
    leido.bytes += static_cast<std::uint64_t>(n);
    if (const int e = por_pieza(std::string_view(trozo.get(), static_cast<std::size_t>(n))); e != 0) return parar(e);
  }
  return leido;
}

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

Resultado<std::string> leer_fichero_regular(const std::filesystem::path& ruta, std::uint64_t tope) {
  Descriptor fd(::open(ruta.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fallo(texto_de_errno(errno));
  const std::uint64_t largo = TOVIRA_INTENTAR(largo_de_regular(fd.get()));
  const auto demasiado = [tope] {
    return fallo("es más grande de lo que se espera (" + std::to_string(tope) + " bytes)");
  };
  if (largo > tope) return demasiado();
  std::string contenido;
  contenido.reserve(static_cast<std::size_t>(largo));
  const Leido leido = leer_acotado(fd.get(), un_byte_mas(tope), [&](std::string_view pieza) {
    contenido.append(pieza);
    return 0;
  }, 65536);
  if (leido.fallo) return fallo(texto_de_errno(leido.fallo.error));
  if (leido.bytes > tope) return demasiado();
  return contenido;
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

FalloDeDisco asentar_arbol(const std::filesystem::path& carpeta) {
  const Apertura fd = abrir_carpeta(carpeta, SiFalta::fallar);
  if (!fd) return fallo_en(Paso::abrir, fd.error());
  return asentar_arbol_en(fd.get());
}

FalloDeDisco asentar_arbol_en(int carpeta) {
  Recorrido recorrido;
  recorrido.al_entrar = [](int abierta, const std::string&) { return ::fsync(abierta) == 0 ? 0 : errno; };
  recorrido.ante = [](int, const char*, bool es_carpeta, const std::string&, int&) {
    return es_carpeta ? Ante::entrar : Ante::seguir;
  };
  recorrido.paso = Paso::asentar;
  return recorrer_arbol(carpeta, ".", recorrido);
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

FalloDeDisco copiar_regular(EnCarpeta origen, EnCarpeta destino, const CopiaPedida& copia) {
  const Apertura entrada = abrir_regular_en(origen.carpeta, origen.nombre);
  if (!entrada) return fallo_en(Paso::abrir, entrada.error());
  if (auto f = borrar_arbol(destino.carpeta, destino.nombre)) return f;
  Descriptor salida(::openat(destino.carpeta, destino.nombre, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (salida.get() < 0) return fallo_en(Paso::abrir);
  const auto copiar = [&]() -> FalloDeDisco {
    // One byte past the size tells a longer source without reading it all.
    std::uint64_t quedan = copia.bytes;
    const Leido leido = leer_acotado(entrada.get(), un_byte_mas(copia.bytes), [&](std::string_view pieza) {
      if (pieza.size() > quedan) return EFBIG;
      quedan -= pieza.size();
      if (copia.por_trozo) copia.por_trozo(pieza.data(), pieza.size());
      return escribir_todo(salida.get(), pieza.data(), pieza.size()).error;
    }, std::size_t{1} << 20, copia.cancelacion);
    if (leido.fallo) return fallo_en(Paso::copiar, leido.fallo.error);
    if (quedan != 0) return fallo_en(Paso::copiar, ENODATA);
    if (::fchmod(salida.get(), copia.modo) != 0) return fallo_en(Paso::cambiar_modo);
    if (::fsync(salida.get()) != 0) return fallo_en(Paso::asentar);
    return salida.cerrar();
  };
  FalloDeDisco fallido = copiar();
  if (fallido) {
    (void)salida.cerrar();  // the copy has failed already, and its file goes next
    ::unlinkat(destino.carpeta, destino.nombre, 0);
  }
  return fallido;
}

Resultado<std::uint64_t> largo_de_regular(int fd) {
  struct stat datos {};
  if (::fstat(fd, &datos) != 0) return fallo(texto_de_errno(errno));
  if (S_ISDIR(datos.st_mode)) return fallo(texto_de_errno(EISDIR));
  if (!S_ISREG(datos.st_mode)) return fallo("no es un fichero normal");
  return static_cast<std::uint64_t>(datos.st_size);
}

Puesta poner_regular(EnCarpeta origen, EnCarpeta destino, Atajo atajo, const CopiaPedida& copia) {
  if (atajo == Atajo::enlazar) {
    if (auto f = borrar_arbol(destino.carpeta, destino.nombre)) return {std::move(f), Via::atajo};
    // Flags 0: a link in the source's place would be linked as a link,
    // never followed.
    if (::linkat(origen.carpeta, origen.nombre, destino.carpeta, destino.nombre, 0) == 0) return {};
  } else if (::renameat(origen.carpeta, origen.nombre, destino.carpeta, destino.nombre) == 0) {
    return {};
  }
  const int sin_atajo = errno;
  return {copiar_regular(origen, destino, copia), Via::copia, sin_atajo};
}

FalloDeDisco intercambiar_entre(EnCarpeta a, EnCarpeta b) {
  if (::renameat2(a.carpeta, a.nombre, b.carpeta, b.nombre, RENAME_EXCHANGE) != 0) return fallo_en(Paso::intercambiar);
  return {};
}

FalloDeDisco hacer_ejecutable_en(int carpeta, const char* nombre, SiEnlace final) {
  const Apertura fichero = abrir_regular_en(carpeta, nombre, final);
  if (!fichero) return fallo_en(Paso::abrir, fichero.error());
  struct stat datos {};
  if (::fstat(fichero.get(), &datos) != 0) return fallo_en(Paso::abrir);
  if ((datos.st_mode & 07777) != modo_de_ejecutable && ::fchmod(fichero.get(), modo_de_ejecutable) != 0) {
    return fallo_en(Paso::cambiar_modo);
  }
  // Flushed also when the mode was right already: a copy an earlier run
  // left may never have been.
  if (::fsync(fichero.get()) != 0) return fallo_en(Paso::asentar);
  return {};
}

FalloDeDisco borrar_arbol(int carpeta, const std::string& nombre) {
  const auto no_se_va = [&] { return FalloDeDisco{errno, Paso::borrar, nombre}; };
  struct stat datos {};
  if (::fstatat(carpeta, nombre.c_str(), &datos, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return no_se_va();
  }
  if (!S_ISDIR(datos.st_mode)) {
    if (::unlinkat(carpeta, nombre.c_str(), 0) == 0 || errno == ENOENT) return {};
    return no_se_va();
  }
  Recorrido recorrido;
  recorrido.ante = [](int dentro, const char* n, bool es_carpeta, const std::string&, int& error) {
    if (es_carpeta) return Ante::entrar;
    if (::unlinkat(dentro, n, 0) != 0 && errno != ENOENT) error = errno;
    return Ante::seguir;
  };
  recorrido.al_salir = [](int padre, const char* n, const std::string&) {
    return ::unlinkat(padre, n, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
  };
  recorrido.paso = Paso::borrar;
  return recorrer_arbol(carpeta, nombre, recorrido);
}

namespace {

// One folder on the way down: its name in its parent, who it is (to tell,
// on the way up, that ".." is still the folder walked down from) and the
// folders in it still to walk.
struct Nivel {
  std::string nombre;
  dev_t dispositivo;
  ino_t nodo;
  std::vector<std::string> carpetas;
  std::size_t siguiente = 0;
};

// The path below the walk's start of the folder being walked, kept as the
// walk goes down and up (built afresh at each step, a deep walk would cost
// the square of its depth).
class Camino {
 public:
  void bajar(std::string_view nombre) {
    largos_.push_back(texto_.size());
    if (nombre == ".") return;
    if (!texto_.empty()) texto_.push_back('/');
    texto_.append(nombre);
  }
  void subir() {
    texto_.resize(largos_.back());
    largos_.pop_back();
  }
  std::string con(std::string_view hoja) const {
    if (texto_.empty()) return std::string(hoja);
    std::string ruta = texto_;
    if (!hoja.empty()) ruta.append("/").append(hoja);
    return ruta;
  }

 private:
  std::string texto_;
  std::vector<std::size_t> largos_;
};

// The names in the open folder `carpeta`, "." and ".." aside, each with
// whether it is a folder itself (a link is not).
// `error` gets 0 or the errno that stopped the listing.
std::vector<std::pair<std::string, bool>> listar(int carpeta, int& error) {
  std::vector<std::pair<std::string, bool>> nombres;
  // A descriptor of its own, so that the listing never moves `carpeta`'s
  // position.
  ListaDeCarpeta lista(Apertura::de(::openat(carpeta, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  while (const dirent* e = lista.siguiente()) {
    bool es_carpeta = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat datos {};
      es_carpeta = ::fstatat(carpeta, e->d_name, &datos, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(datos.st_mode);
    }
    nombres.emplace_back(e->d_name, es_carpeta);
  }
  error = lista.error();
  return nombres;
}

}  // namespace

FalloDeDisco recorrer_arbol(int carpeta, const std::string& nombre, const Recorrido& recorrido) {
  FalloDeDisco primero;
  Camino camino;
  const auto anotar = [&](int error, std::string_view hoja, Paso paso) {
    if (error != 0 && !primero) primero = {error, paso, camino.con(hoja)};
  };
  std::vector<Nivel> niveles;
  Descriptor actual;
  // Enters the folder `n` of the open folder `padre` (or `padre` itself for
  // "."), lists it, hands over what is not a folder and keeps the folders
  // to walk. False when it cannot be entered (noted).
  const auto entrar = [&](int padre, const std::string& n) {
    Descriptor dentro(::openat(padre, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat datos {};
    if (dentro.get() < 0 || ::fstat(dentro.get(), &datos) != 0) {
      anotar(errno, n, Paso::abrir);
      return false;
    }
    niveles.push_back({n, datos.st_dev, datos.st_ino, {}, 0});
    camino.bajar(n);
    actual = std::move(dentro);
    if (recorrido.al_entrar) anotar(recorrido.al_entrar(actual.get(), camino.con("")), "", recorrido.paso);
    int al_listar = 0;
    auto lista = listar(actual.get(), al_listar);
    anotar(al_listar, "", Paso::listar);
    if (recorrido.al_listar) anotar(recorrido.al_listar(actual.get(), camino.con(""), lista), "", recorrido.paso);
    for (auto& [hoja, es_carpeta] : lista) {
      int error = 0;
      const Ante ante = recorrido.ante ? recorrido.ante(actual.get(), hoja.c_str(), es_carpeta, camino.con(hoja), error)
                                       : (es_carpeta ? Ante::entrar : Ante::seguir);
      anotar(error, hoja, recorrido.paso);
      if (ante == Ante::entrar && es_carpeta) niveles.back().carpetas.push_back(std::move(hoja));
    }
    if (recorrido.tras_listar) anotar(recorrido.tras_listar(actual.get(), camino.con("")), "", recorrido.paso);
    return true;
  };
  if (!entrar(carpeta, nombre)) return primero;
  while (!niveles.empty()) {
    Nivel& nivel = niveles.back();
    if (nivel.siguiente < nivel.carpetas.size()) {
      const std::string hijo = std::move(nivel.carpetas[nivel.siguiente++]);
      const int aqui = actual.get();
      Descriptor guardado = std::move(actual);
      if (!entrar(aqui, hijo)) actual = std::move(guardado);
      continue;
    }
    // Up one level: from ".." of the folder just done, never a path, and
    // only while it is still the folder walked down from (one that was
    // moved meanwhile stops the walk).
    const std::string hecho = std::move(nivel.nombre);
    niveles.pop_back();
    camino.subir();
    if (niveles.empty()) {
      if (hecho != "." && recorrido.al_salir) {
        anotar(recorrido.al_salir(carpeta, hecho.c_str(), hecho), hecho, recorrido.paso);
      }
      break;
    }
    Descriptor arriba(::openat(actual.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat datos {};
    if (arriba.get() < 0 || ::fstat(arriba.get(), &datos) != 0) {
      anotar(errno, hecho, Paso::abrir);
      break;
    }
    if (datos.st_dev != niveles.back().dispositivo || datos.st_ino != niveles.back().nodo) {
      anotar(ESTALE, hecho, Paso::abrir);
      break;
    }
    actual = std::move(arriba);
    if (recorrido.al_salir) {
      anotar(recorrido.al_salir(actual.get(), hecho.c_str(), camino.con(hecho)), hecho, recorrido.paso);
    }
  }
  return primero;
}

std::string texto_no_se_puede(std::string_view verbo, std::string_view que, std::string_view causa) {
  std::string texto = "no se puede ";
  texto.append(verbo).append(" ").append(que).append(": ").append(causa);
  return texto;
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

Apertura abrir_en(EnCarpeta en, int banderas, mode_t modo) {
  return Apertura::de(::openat(en.carpeta, en.nombre, banderas | O_CLOEXEC, modo));
}

FalloDeDisco renombrar_en(EnCarpeta desde, EnCarpeta hacia) {
  if (::renameat(desde.carpeta, desde.nombre, hacia.carpeta, hacia.nombre) == 0) return {};
  return {.error = errno, .paso = FalloDeDisco::Paso::renombrar};
}

FalloDeDisco borrar_entrada_en(EnCarpeta en) {
  if (::unlinkat(en.carpeta, en.nombre, 0) == 0) return {};
  return {.error = errno, .paso = FalloDeDisco::Paso::borrar};
}

FalloDeDisco borrar_carpeta_vacia_en(EnCarpeta en) {
  if (::unlinkat(en.carpeta, en.nombre, AT_REMOVEDIR) == 0) return {};
  return {.error = errno, .paso = FalloDeDisco::Paso::borrar};
}

FalloDeDisco asentar_abierto(int fd) {
  if (::fsync(fd) == 0) return {};
  return {.error = errno, .paso = FalloDeDisco::Paso::asentar};
}

FalloDeDisco asentar_datos(int fd) {
  if (::fdatasync(fd) == 0) return {};
  return {.error = errno, .paso = FalloDeDisco::Paso::asentar};
}

}  // namespace tovira
