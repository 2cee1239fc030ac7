// The trim of a finished work folder before its switch: exactly the indexed
// files stay, each with the program's own mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "comun/fichero.h"
#include "comun/texto.h"
#include "documentos/rutas.h"
#include "documentos/validar_indice.h"
#include "instalar/detalle/cambio_de_version.h"

namespace tovira::instalar::detalle {

namespace {

// The index's entries by folder: for each folder (its path in lower case),
// the spellings the index gives the entries in it, and whether each is a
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
      auto& aqui = listado.por_carpeta[carpeta];
      aqui.emplace(parte, es_carpeta);
      if (!es_carpeta) break;
      carpeta += (carpeta.empty() ? "" : "/") + minusculas_unicode(parte);
      resto.remove_prefix(barra + 1);
    }
  }
  return listado;
}

// The names of the open folder `carpeta` that are entries the index lists
// in it (`listadas`), with whether each must be a folder. A listed spelling
// is found as itself; one that the folder does not hold as such but the file
// system opens all the same (it compares names without case, as exFAT and
// FAT do) is the one entry whose name differs from it only in case. So
// "Datos/w" and "datos/x" keep their one folder there, and on a file system
// that tells case a "datos/X" beside a listed "datos/x" is junk.
std::map<std::string, bool> conservadas(int carpeta, const std::map<std::string, bool>& listadas,
                                        const std::vector<std::string>& nombres) {
  std::map<std::string, bool> quedan;
  const std::set<std::string> hay(nombres.begin(), nombres.end());
  for (const auto& [nombre, es_carpeta] : listadas) {
    if (hay.contains(nombre)) {
      quedan.emplace(nombre, es_carpeta);
      continue;
    }
    struct stat datos {};
    if (::fstatat(carpeta, nombre.c_str(), &datos, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string bajo = minusculas_unicode(nombre);
    for (const std::string& n : nombres) {
      if (minusculas_unicode(n) == bajo) quedan.emplace(n, es_carpeta);
    }
  }
  return quedan;
}

std::vector<std::string> nombres_de(int carpeta) {
  std::vector<std::string> nombres;
  Recorrido solo_esta;
  solo_esta.ante = [&](int, const char* nombre, bool, const std::string&, int&) {
    nombres.emplace_back(nombre);
    return Ante::seguir;
  };
  (void)recorrer_arbol(carpeta, ".", solo_esta);  // a listing that fails keeps nothing: what is unread stays unread
  return nombres;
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
  return ::fsync(fichero.get()) == 0 ? 0 : errno;
}

}  // namespace

Resultado<bool> podar(int trabajo, const std::filesystem::path& ruta, const std::vector<Fichero>& ficheros,
                      std::string_view ejecutable) {
  const Listado listado = listar_indice(ficheros);
  const std::string ejecutable_bajo = minusculas_unicode(ejecutable);

  bool quitado = false;
  std::string carpeta_actual;  // in lower case
  std::map<std::string, bool> quedan;
  std::string verbo;
  FalloDeDisco primero;
  const auto anotar = [&](int error, std::string donde, const char* que) {
    if (error == 0 || primero) return;
    primero = {.error = error, .ruta = std::move(donde)};
    verbo = que;
  };
  Recorrido recorrido;
  recorrido.al_entrar = [&](int carpeta, const std::string& r) {
    carpeta_actual = minusculas_unicode(r);
    const auto listadas = listado.por_carpeta.find(carpeta_actual);
    quedan = listadas == listado.por_carpeta.end() ? std::map<std::string, bool>{}
                                                   : conservadas(carpeta, listadas->second, nombres_de(carpeta));
    return 0;
  };
  recorrido.ante = [&](int carpeta, const char* nombre, bool es_carpeta, const std::string& r, int& error) {
    struct stat datos {};
    const auto queda = quedan.find(nombre);
    if (queda != quedan.end() && ::fstatat(carpeta, nombre, &datos, AT_SYMLINK_NOFOLLOW) == 0) {
      if (queda->second && es_carpeta) return Ante::entrar;
      if (!queda->second && S_ISREG(datos.st_mode)) {
        const bool es_el_ejecutable = minusculas_unicode(r) == ejecutable_bajo;
        error = dar_modo(carpeta, nombre, es_el_ejecutable ? modo_de_ejecutable : modo_de_fichero);
        anotar(error, r, "preparar");
        return Ante::seguir;
      }
    }
    // Junk, FIFOs, links, partial files of any layout: what cannot go (an
    // immutable file, a folder the walk cannot enter) fails the install
    // here, before anything is published with it.
    const FalloDeDisco borrado = borrar_arbol(carpeta, nombre);
    error = borrado.error;
    anotar(error, r.substr(0, r.size() - std::string_view(nombre).size()) + borrado.ruta.string(), "quitar");
    quitado = true;
    return Ante::seguir;
  };
  const FalloDeDisco f = recorrer_arbol(trabajo, ".", recorrido);
  anotar(f.error, f.ruta.string(), "quitar");
  if (primero) {
    return fallo(texto_no_se_puede(verbo, texto_de_ruta(ruta_bajo(ruta, primero.ruta)), texto_de_errno(primero.error)));
  }
  return quitado;
}

}  // namespace tovira::instalar::detalle
