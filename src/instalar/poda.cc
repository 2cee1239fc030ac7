// The trim of a finished work folder before its switch: exactly the indexed
// files stay, each with the program's own mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "comun/fichero.h"
#include "comun/texto.h"
#include "documentos/rutas.h"
#include "documentos/validar_indice.h"
#include "instalar/detalle/cambio_de_version.h"

namespace tovira::instalar::detalle {

namespace {

// The index's entries by folder: for each folder, as the index spells its
// path, the names the index gives the entries in it and whether each is a
// folder.
struct Listado {
  std::map<std::string, std::map<std::string, bool>> por_carpeta;
};

Listado listar_indice(const std::vector<Fichero>& ficheros) {
  Listado listado;
  for (const Fichero& f : ficheros) {
    std::string carpeta;
    std::string_view resto = f.ruta;
    for (std::size_t barra = resto.find('/');; barra = resto.find('/')) {
      const std::string parte(resto.substr(0, barra));
      const bool es_carpeta = barra != std::string_view::npos;
      listado.por_carpeta[carpeta].emplace(parte, es_carpeta);
      if (!es_carpeta) break;
      carpeta += (carpeta.empty() ? "" : "/") + parte;
      resto.remove_prefix(barra + 1);
    }
  }
  return listado;
}

// What an entry of a folder on the disk stands for: a folder or a file of
// the index, and the index's paths of it (several where the index spells
// one folder several ways and the file system makes them one).
struct Queda {
  bool carpeta = false;
  std::vector<std::string> rutas;
};

std::string unir(const std::string& carpeta, const std::string& nombre) {
  return carpeta.empty() ? nombre : carpeta + "/" + nombre;
}

// Whether the listed folder `listada` and the entry `guardada` of the open
// folder `carpeta` are one folder for the file system: a mark made through
// the one is looked for through the other. The mark is new to both, so no
// cached answer stands in for the file system's; the work folder is the
// program's own, and a mark left by a crash is junk the next trim removes.
// Nothing when the mark cannot be made: the caller then keeps every
// candidate rather than remove a folder of the build.
std::optional<bool> misma_carpeta(int carpeta, const std::string& listada, const std::string& guardada) {
  static std::atomic<unsigned> cuenta{0};
  const std::string marca = ".tovira-marca-" + std::to_string(::getpid()) + "-" + std::to_string(++cuenta);
  const Apertura por_listada = abrir_subcarpeta(carpeta, listada, SiFalta::fallar);
  const Apertura por_guardada = abrir_subcarpeta(carpeta, guardada, SiFalta::fallar);
  if (!por_listada) return std::nullopt;
  if (!por_guardada) return false;
  Apertura hecha = abrir_en({por_listada.get(), marca.c_str()}, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!hecha) return std::nullopt;
  (void)std::move(hecha).tomar().cerrar();  // a mark only: its content is nothing
  struct stat datos {};
  const bool vista = ::fstatat(por_guardada.get(), marca.c_str(), &datos, AT_SYMLINK_NOFOLLOW) == 0;
  (void)borrar_entrada_en({por_listada.get(), marca.c_str()});  // what cannot go is junk for the next trim
  return vista;
}

// The entries of the open folder `carpeta` (its names `nombres`) that stand
// for the index's entries in it (`listadas`, each with the index's paths of
// the folders it is listed in). A listed spelling is found as itself; one
// that the folder does not hold as such but the file system opens all the
// same (it compares names without case, as exFAT and FAT do) is the entry it
// opens: the one entry whose name has the same `clave_sin_mayusculas`, and
// where several have it (a folder's, which the file system may still tell
// apart by a table of its own), the ones the file system shows to be that
// very folder. So "ΗΧΟΣ/y" and "ηχοσ/x" keep their one folder there, a
// "ǅ" beside a stored "Ǆ" that a listed "ǆ" opens is junk, and on a file
// system that tells case a "datos/X" beside a listed "datos/x" is junk.
std::map<std::string, Queda> conservadas(int carpeta, const std::map<std::string, Queda>& listadas,
                                         const std::vector<std::string>& nombres) {
  std::map<std::string, Queda> quedan;
  const std::set<std::string> hay(nombres.begin(), nombres.end());
  const auto guardar = [&](const std::string& nombre, const Queda& listada) {
    Queda& queda = quedan[nombre];
    if (queda.rutas.empty()) queda.carpeta = listada.carpeta;
    queda.rutas.insert(queda.rutas.end(), listada.rutas.begin(), listada.rutas.end());
  };
  for (const auto& [nombre, listada] : listadas) {
    if (hay.contains(nombre)) {
      guardar(nombre, listada);
      continue;
    }
    struct stat datos {};
    if (::fstatat(carpeta, nombre.c_str(), &datos, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string clave = clave_sin_mayusculas(nombre);
    std::vector<std::string> candidatas;
    for (const std::string& n : nombres) {
      if (clave_sin_mayusculas(n) == clave) candidatas.push_back(n);
    }
    if (candidatas.size() > 1 && listada.carpeta && S_ISDIR(datos.st_mode)) {
      std::vector<std::string> mismas;
      bool sabido = true;
      for (const std::string& n : candidatas) {
        const std::optional<bool> misma = misma_carpeta(carpeta, nombre, n);
        sabido = sabido && misma.has_value();
        if (misma.value_or(true)) mismas.push_back(n);
      }
      if (sabido) candidatas = std::move(mismas);
    }
    for (const std::string& n : candidatas) guardar(n, listada);
  }
  return quedan;
}

// Gives the listed file `nombre` of the open folder `carpeta` the mode `modo`
// on the file itself, flushed when it changed. Gives 0 or the errno.
int dar_modo(int carpeta, const char* nombre, mode_t modo) {
  const Apertura fichero = abrir_regular_en(carpeta, nombre);
  if (!fichero) return fichero.error();
  struct stat datos {};
  if (::fstat(fichero.get(), &datos) != 0) return errno;
  if ((datos.st_mode & 07777) == modo) return 0;
  if (::fchmod(fichero.get(), modo) != 0) return errno;
  // A file system without modes (exFAT) takes the call and keeps its own:
  // nothing changed, nothing to flush.
  struct stat despues {};
  if (::fstat(fichero.get(), &despues) != 0) return errno;
  if (despues.st_mode == datos.st_mode) return 0;
  return asentar_abierto(fichero.get()).error;
}

}  // namespace

Resultado<bool> podar(int trabajo, const std::filesystem::path& ruta, const std::vector<Fichero>& ficheros,
                      std::string_view ejecutable) {
  const Listado listado = listar_indice(ficheros);

  bool quitado = false;
  // For each folder entered or to enter, by its path on the disk: the
  // index's paths of it.
  std::map<std::string, std::vector<std::string>> rutas_listadas{{"", {""}}};
  std::map<std::string, Queda> quedan;
  std::string verbo;
  FalloDeDisco primero;
  const auto anotar = [&](int error, std::string donde, const char* que) {
    if (error == 0 || primero) return;
    primero = {.error = error, .ruta = std::move(donde)};
    verbo = que;
  };
  Recorrido recorrido;
  // Each folder is listed once, by the walk: what stays is worked out from
  // that listing before any of its entries is looked at. A listing that
  // fails keeps nothing: what is unread stays unread.
  recorrido.al_listar = [&](int carpeta, const std::string& r, const std::vector<std::pair<std::string, bool>>& lista) {
    std::map<std::string, Queda> listadas;
    if (const auto de_esta = rutas_listadas.find(r); de_esta != rutas_listadas.end()) {
      for (const std::string& listada : de_esta->second) {
        const auto entradas = listado.por_carpeta.find(listada);
        if (entradas == listado.por_carpeta.end()) continue;
        for (const auto& [nombre, es_carpeta] : entradas->second) {
          Queda& q = listadas[nombre];
          q.carpeta = es_carpeta;
          q.rutas.push_back(unir(listada, nombre));
        }
      }
      rutas_listadas.erase(de_esta);
    }
    std::vector<std::string> nombres;
    if (!listadas.empty()) {
      nombres.reserve(lista.size());
      for (const auto& entrada : lista) nombres.push_back(entrada.first);
    }
    quedan = listadas.empty() ? std::map<std::string, Queda>{} : conservadas(carpeta, listadas, nombres);
    return 0;
  };
  // Each folder's entries go to the disk as the walk enters it, before its
  // listing (which may change its access time: a flush after it would then
  // write to the journal for every folder): what the work that filled it
  // named there. One the trim removed something from goes again once its
  // junk is gone. So the whole tree is on the disk when the trim answers.
  std::set<std::string> cambiadas;
  recorrido.al_entrar = [&](int carpeta, const std::string& r) {
    anotar(asentar_abierto(carpeta).error, r, "escribir");
    return 0;
  };
  recorrido.tras_listar = [&](int carpeta, const std::string& r) {
    if (cambiadas.erase(r) > 0) anotar(asentar_abierto(carpeta).error, r, "escribir");
    return 0;
  };
  recorrido.ante = [&](int carpeta, const char* nombre, bool es_carpeta, const std::string& r, int& error) {
    struct stat datos {};
    const auto queda = quedan.find(nombre);
    // A listed folder that the listing shows to be a folder itself is entered
    // as it is; anything else is looked at first.
    if (queda != quedan.end() && queda->second.carpeta && es_carpeta) {
      rutas_listadas[r] = queda->second.rutas;
      return Ante::entrar;
    }
    if (queda != quedan.end() && ::fstatat(carpeta, nombre, &datos, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!queda->second.carpeta && S_ISREG(datos.st_mode)) {
        const bool es_el_ejecutable = std::ranges::find(queda->second.rutas, ejecutable) != queda->second.rutas.end();
        error = dar_modo(carpeta, nombre, es_el_ejecutable ? modo_de_ejecutable : modo_de_fichero);
        anotar(error, r, "preparar");
        return Ante::seguir;
      }
    }
    // Junk, FIFOs, links, partial files of any layout: what cannot go (an
    // immutable file, a folder the walk cannot enter) fails the install
    // here, before anything is published with it.
    const FalloDeDisco borrado = borrar_arbol(carpeta, nombre);
    cambiadas.insert(r.substr(0, r.size() - std::min(r.size(), std::string_view(nombre).size() + 1)));
    error = borrado.error;
    anotar(error, r.substr(0, r.size() - std::string_view(nombre).size()) + borrado.ruta.string(), "quitar");
    quitado = true;
    return Ante::seguir;
  };
  const FalloDeDisco f = recorrer_arbol(trabajo, ".", recorrido);
  anotar(f.error, f.ruta.string(), "quitar");
  if (primero) {
    return fallo(texto_de_fallo_bajo(verbo, ruta, primero));
  }
  return quitado;
}

}  // namespace tovira::instalar::detalle
