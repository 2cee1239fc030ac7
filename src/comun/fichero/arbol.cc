#include "comun/fichero/arbol.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "comun/fichero/carpetas.h"

namespace tovira {

using Paso = FalloDeDisco::Paso;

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

}  // namespace tovira
