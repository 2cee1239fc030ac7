#include "instalar/detalle/cambio_de_version.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "comun/fichero.h"
#include "comun/texto.h"
#include "documentos/id_de_juego.h"
#include "instalar/instalacion.h"
#include "instalar/instalado.h"
#include "plataforma/procesos.h"

namespace tovira::detalle {

namespace {

// The names in the open folder `carpeta`, "." and ".." aside; nothing when it
// cannot be listed.
std::vector<std::string> nombres_en(int carpeta) {
  std::vector<std::string> nombres;
  const int copia = ::openat(carpeta, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copia < 0) return nombres;
  DIR* lista = ::fdopendir(copia);
  if (lista == nullptr) {
    ::close(copia);
    return nombres;
  }
  while (const dirent* e = ::readdir(lista)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") nombres.emplace_back(n);
  }
  ::closedir(lista);
  return nombres;
}

bool es_carpeta(int carpeta, const std::string& nombre, int banderas) {
  struct stat datos {};
  return ::fstatat(carpeta, nombre.c_str(), &datos, banderas) == 0 && S_ISDIR(datos.st_mode);
}

bool existe(int carpeta, const std::string& nombre) {
  struct stat datos {};
  return ::fstatat(carpeta, nombre.c_str(), &datos, AT_SYMLINK_NOFOLLOW) == 0;
}

// The old build's names while a switch without exchange runs: "v<codigo>.vieja",
// then "-1", "-2", ... after it where a stale one cannot be removed.
std::string aparte(const CarpetaDeJuego& g, int vez) {
  std::string nombre = g.version + ".vieja";
  if (vez > 0) nombre += "-" + std::to_string(vez);
  return nombre;
}

// Removes the entry `nombre` of the game folder unless a program of the user
// runs from inside it (the system is asked: the folder's name may have
// changed since the game started from it). True when nothing stands there
// any more.
bool quitar_si_libre(const CarpetaDeJuego& g, const std::string& nombre) {
  if (!existe(g.fd, nombre)) return true;
  if (plataforma::carpeta_en_uso(g.ruta / nombre)) return false;
  return borrar_arbol(g.fd, nombre) == 0;
}

std::string no_se_puede_quitar(const CarpetaDeJuego& g, int error) {
  return texto_juego_abierto("quitar", g.texto + "/" + utf8_saneado(g.version), texto_de_errno(error));
}

}  // namespace

// Whatever held the version folder's name (a folder of this code from an
// earlier install, a link, anything) is swapped out in the same step as the
// new build comes in, so that the version folder, which the record may name
// already (a reinstall), always holds a whole build. Where the file system
// cannot exchange (exFAT, FAT), the old one goes aside under a fresh name
// first and the new one takes its place by rename: the version folder is then
// missing for a moment, never incomplete, and `completar_cambio` finishes a
// switch stopped there.
Resultado<std::string> poner_version(const CarpetaDeJuego& g, Intercambio intercambio) {
  const auto colocar = [&](int error) { return fallo(texto_no_se_puede_colocar("la versión nueva", texto_de_errno(error))); };
  // The switch is on the disk before the record names it: a failed flush of
  // the game folder fails the install there, the record unchanged.
  const auto asentar = [&]() -> Resultado<void> {
    if (::fsync(g.fd) != 0) return fallo(texto_no_se_puede_escribir(g.texto, texto_de_errno(errno)));
    return {};
  };
  if (!existe(g.fd, g.version)) {
    if (::renameat(g.fd, g.trabajo.c_str(), g.fd, g.version.c_str()) != 0) return colocar(errno);
    TOVIRA_ASEGURAR(asentar());
    return std::string();
  }
  std::string quitar = g.trabajo;
  const int e = intercambio == Intercambio::probar ? intercambiar_en(g.fd, g.trabajo.c_str(), g.version.c_str()) : EINVAL;
  if (e != 0) {
    if (!intercambio_no_disponible(e)) return colocar(e);
    int vez = 0;
    // A stale old build that cannot go (a game runs from it, no right to
    // remove it) only costs a name.
    while (vez < 100 && !quitar_si_libre(g, aparte(g, vez))) ++vez;
    quitar = aparte(g, vez);
    if (::renameat(g.fd, g.version.c_str(), g.fd, quitar.c_str()) != 0) return fallo(no_se_puede_quitar(g, errno));
    if (::renameat(g.fd, g.trabajo.c_str(), g.fd, g.version.c_str()) != 0) {
      const int error = errno;
      ::renameat(g.fd, quitar.c_str(), g.fd, g.version.c_str());  // best effort: the old build back under its name
      return colocar(error);
    }
  }
  TOVIRA_ASEGURAR(asentar());
  // A game started from the version folder runs on from the old build, under
  // its new name. Clean-up: what cannot go now goes in a later run.
  if (quitar_si_libre(g, quitar)) return std::string();
  // Swapped out under the work folder's name, the old build would become the
  // work folder of the next install of this code, which trims it: it goes
  // aside under a name of its own.
  if (quitar == g.trabajo) {
    for (int vez = 0; vez < 100; ++vez) {
      if (existe(g.fd, aparte(g, vez))) continue;
      if (::renameat(g.fd, quitar.c_str(), g.fd, aparte(g, vez).c_str()) == 0) {
        ::fsync(g.fd);
        quitar = aparte(g, vez);
      }
      break;
    }
  }
  return quitar;
}

void completar_cambio(const CarpetaDeJuego& g) {
  if (existe(g.fd, g.version) || !es_carpeta(g.fd, g.trabajo, AT_SYMLINK_NOFOLLOW)) return;
  bool aparte_hay = false;
  for (int vez = 0; vez < 100 && !aparte_hay; ++vez) aparte_hay = es_carpeta(g.fd, aparte(g, vez), AT_SYMLINK_NOFOLLOW);
  if (!aparte_hay) return;
  // Best effort, as every completion: a failed flush leaves the rename to
  // the file system's own write-out, and the next install flushes the
  // folder again before its record.
  if (::renameat(g.fd, g.trabajo.c_str(), g.fd, g.version.c_str()) == 0) (void)::fsync(g.fd);
}

void limpiar(const CarpetaDeJuego& g, std::string_view conservar) {
  // An old build a game still runs from (an update or reinstall put it
  // aside while it ran) stays for a later run.
  for (const std::string& nombre : nombres_en(g.fd)) {
    if (nombre.empty() || nombre == g.version || nombre == conservar || nombre.front() != 'v') continue;
    if (es_carpeta(g.fd, nombre, 0)) quitar_si_libre(g, nombre);
  }
}

}  // namespace tovira::detalle

namespace tovira {

void completar_cambios_interrumpidos(const std::filesystem::path& raiz) {
  const Apertura carpeta_raiz = abrir_carpeta(raiz, SiFalta::fallar);
  if (!carpeta_raiz) return;
  constexpr std::string_view de_trabajo = ".parcial";
  for (const std::string& juego : detalle::nombres_en(carpeta_raiz.get())) {
    if (!id_de_juego_valido(juego)) continue;
    const Apertura carpeta_juego = abrir_subcarpeta(carpeta_raiz.get(), juego, SiFalta::fallar);
    if (!carpeta_juego) continue;
    detalle::CarpetaDeJuego g;
    g.fd = carpeta_juego.get();
    g.ruta = raiz / juego;
    g.texto = texto_de_ruta(g.ruta);
    for (const std::string& nombre : detalle::nombres_en(g.fd)) {
      if (nombre.size() <= de_trabajo.size() + 1 || nombre.front() != 'v' || !nombre.ends_with(de_trabajo)) continue;
      g.trabajo = nombre;
      g.version = nombre.substr(0, nombre.size() - de_trabajo.size());
      detalle::completar_cambio(g);
    }
  }
}

}  // namespace tovira
