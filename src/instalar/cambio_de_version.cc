#include "instalar/detalle/cambio_de_version.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "comun/fichero.h"
#include "comun/texto.h"
#include "documentos/id_de_juego.h"
#include "instalar/instalacion.h"
#include "instalar/instalado.h"
#include "plataforma/procesos.h"

namespace tovira::instalar::detalle {

namespace {

// The names in the open folder `carpeta`, "." and ".." aside; nothing when it
// cannot be listed.
std::vector<std::string> nombres_en(int carpeta) {
  std::vector<std::string> nombres;
  ListaDeCarpeta lista(abrir_en({carpeta, "."}, O_RDONLY | O_DIRECTORY));
  while (const dirent* e = lista.siguiente()) nombres.emplace_back(e->d_name);
  return nombres;
}

bool es_carpeta(int carpeta, const std::string& nombre, SiEnlace final) {
  return ficha_en({carpeta, nombre.c_str()}, final).es_carpeta();
}

bool existe(int carpeta, const std::string& nombre) { return static_cast<bool>(ficha_en({carpeta, nombre.c_str()})); }

// The old build's names while a switch without exchange runs: "v<codigo>.vieja",
// then "-1", "-2", ... after it where a stale one cannot be removed.
std::string aparte(const CarpetaDeJuego& g, int vez) {
  std::string nombre = g.version + ".vieja";
  if (vez > 0) nombre += "-" + std::to_string(vez);
  return nombre;
}

// Removes the entry `nombre` of the game folder unless a program runs from
// inside it (the system is asked: the folder's name may have changed since
// the game started from it). The check and the removal are under one hold,
// so no game of this launcher starts from it in between. True when nothing
// stands there any more.
bool quitar_si_libre(const CarpetaDeJuego& g, const std::string& nombre) {
  if (!existe(g.fd, nombre)) return true;
  plataforma::ReservaDeCarpeta reserva;
  if (reserva.tomar(g.ruta / nombre)) return false;
  return !borrar_arbol(g.fd, nombre);
}

// Renames the entry `nombre` of the game folder to the first free name of an
// old build set aside; gives the name it has now.
std::string apartar(const CarpetaDeJuego& g, const std::string& nombre) {
  for (int vez = 0; vez < 100; ++vez) {
    if (existe(g.fd, aparte(g, vez))) continue;
    const std::string nuevo = aparte(g, vez);
    if (renombrar_en({g.fd, nombre.c_str()}, {g.fd, nuevo.c_str()})) break;
    // Best effort: a rename lost to a power cut leaves the build under its
    // old name, and the next run, which sets aside every work folder in use
    // before it reuses one, moves it again.
    (void)asentar_abierto(g.fd);
    return nuevo;
  }
  return nombre;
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
    if (const auto f = asentar_abierto(g.fd)) return fallo(texto_de_fallo("escribir", g.texto, f));
    return {};
  };
  if (!existe(g.fd, g.version)) {
    if (const auto f = renombrar_en({g.fd, g.trabajo.c_str()}, {g.fd, g.version.c_str()})) return colocar(f.error);
    TOVIRA_ASEGURAR(asentar());
    return std::string();
  }
  // A build that a game runs from is not replaced (a reinstall while it
  // runs), and none starts from it until the switch has ended.
  plataforma::ReservaDeCarpeta reserva;
  if (const auto en_uso = reserva.tomar(g.ruta / g.version)) {
    return fallo(no_se_puede_quitar(g, EBUSY) + plataforma::quien_la_usa(*en_uso));
  }
  std::string quitar = g.trabajo;
  const int e = intercambio == Intercambio::probar
                    ? intercambiar_entre({g.fd, g.trabajo.c_str()}, {g.fd, g.version.c_str()}).error
                    : EINVAL;
  if (e != 0) {
    if (!intercambio_no_disponible(e)) return colocar(e);
    int vez = 0;
    // A stale old build that cannot go (a game runs from it, no right to
    // remove it) only costs a name.
    while (vez < 100 && !quitar_si_libre(g, aparte(g, vez))) ++vez;
    quitar = aparte(g, vez);
    if (const auto f = renombrar_en({g.fd, g.version.c_str()}, {g.fd, quitar.c_str()})) {
      return fallo(no_se_puede_quitar(g, f.error));
    }
    if (const auto f = renombrar_en({g.fd, g.trabajo.c_str()}, {g.fd, g.version.c_str()})) {
      // Best effort: the old build back under its name.
      (void)renombrar_en({g.fd, quitar.c_str()}, {g.fd, g.version.c_str()});
      return colocar(f.error);
    }
  }
  TOVIRA_ASEGURAR(asentar());
  // Clean-up: what cannot go now (a game started from it meanwhile, a file
  // that will not go) goes in a later run.
  if (quitar_si_libre(g, quitar)) return std::string();
  // Swapped out under the work folder's name, the old build would become the
  // work folder of the next install of this code, which trims it: it goes
  // aside under a name of its own.
  if (quitar == g.trabajo) quitar = apartar(g, quitar);
  return quitar;
}

void apartar_trabajo_en_uso(const CarpetaDeJuego& g) {
  if (es_carpeta(g.fd, g.trabajo, SiEnlace::rechazar) && plataforma::carpeta_en_uso(g.ruta / g.trabajo)) {
    apartar(g, g.trabajo);
  }
}

void completar_cambio(const CarpetaDeJuego& g) {
  if (existe(g.fd, g.version) || !es_carpeta(g.fd, g.trabajo, SiEnlace::rechazar)) return;
  bool aparte_hay = false;
  for (int vez = 0; vez < 100 && !aparte_hay; ++vez) aparte_hay = es_carpeta(g.fd, aparte(g, vez), SiEnlace::rechazar);
  if (!aparte_hay) return;
  // Best effort, as every completion: a failed flush leaves the rename to
  // the file system's own write-out, and the next install flushes the
  // folder again before its record.
  if (!renombrar_en({g.fd, g.trabajo.c_str()}, {g.fd, g.version.c_str()})) (void)asentar_abierto(g.fd);
}

void limpiar(const CarpetaDeJuego& g, std::string_view conservar) {
  // An old build a game still runs from (an update put it aside while it
  // ran) stays for a later run.
  for (const std::string& nombre : nombres_en(g.fd)) {
    if (nombre.empty() || nombre == g.version || nombre == conservar || nombre.front() != 'v') continue;
    if (es_carpeta(g.fd, nombre, SiEnlace::seguir)) quitar_si_libre(g, nombre);
  }
}

namespace {

// True for the name of an old build beside the installed version
// "v<codigo>": a version folder of a lower code, or a build set aside
// ("v<n>.vieja", "v<n>.vieja-<m>"). Work folders (`sufijo_de_trabajo`, which
// resume) and version folders of a higher code (a switch whose record was not
// written, which the next install copies from) are no old builds.
bool es_vieja(std::string_view nombre, std::uint64_t codigo) {
  if (!nombre.starts_with('v')) return false;
  std::uint64_t numero = 0;
  const char* fin = nombre.data() + nombre.size();
  const auto [resto, error] = std::from_chars(nombre.data() + 1, fin, numero);
  if (error != std::errc() || resto == nombre.data() + 1) return false;
  std::string_view cola(resto, static_cast<std::size_t>(fin - resto));
  if (cola.empty()) return numero < codigo;
  if (!cola.starts_with(".vieja")) return false;
  cola.remove_prefix(6);
  if (cola.empty()) return true;
  if (!cola.starts_with('-') || cola.size() == 1) return false;
  return cola.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

}  // namespace

void quitar_versiones_viejas(const CarpetaDeJuego& g, const ResumenInstalado& instalado) {
  bool asentado = false;
  for (const std::string& nombre : nombres_en(g.fd)) {
    if (nombre == instalado.carpeta || !es_vieja(nombre, instalado.codigo) || !es_carpeta(g.fd, nombre, SiEnlace::seguir)) continue;
    // The record read names the installed build: it is on the disk before
    // an older build goes, or a power cut could bring back an older record
    // that names a build no longer there.
    if (!asentado && asentar_abierto(g.fd)) return;
    asentado = true;
    // Only beside a whole installed build, asked again before each removal:
    // between the two renames of a switch without exchange (another copy's
    // install), "v<codigo>.vieja" is the installed build.
    if (!es_carpeta(g.fd, instalado.carpeta, SiEnlace::rechazar)) return;
    quitar_si_libre(g, nombre);
  }
}

}  // namespace tovira::instalar::detalle

namespace tovira {

namespace {

instalar::detalle::CarpetaDeJuego carpeta_de(const std::filesystem::path& raiz, const std::string& id, int fd) {
  instalar::detalle::CarpetaDeJuego g;
  g.fd = fd;
  g.ruta = raiz / id;
  g.texto = texto_de_ruta(g.ruta);
  return g;
}

// Completes every switch of the open game folder `g` that was cut between
// its two renames.
void completar_en(instalar::detalle::CarpetaDeJuego g) {
  for (const std::string& nombre : instalar::detalle::nombres_en(g.fd)) {
    if (nombre.size() <= sufijo_de_trabajo.size() + 1 || nombre.front() != 'v' || !nombre.ends_with(sufijo_de_trabajo)) {
      continue;
    }
    g.trabajo = nombre;
    g.version = nombre.substr(0, nombre.size() - sufijo_de_trabajo.size());
    instalar::detalle::completar_cambio(g);
  }
}

// Runs `obra` on every game folder under `raiz` that no other command holds
// (in this process or another: a game another copy is switching is left to
// it), with the game held meanwhile.
template <class Obra>
void en_cada_juego(const std::filesystem::path& raiz, Obra&& obra) {
  const Apertura carpeta_raiz = abrir_carpeta(raiz, SiFalta::fallar);
  if (!carpeta_raiz) return;
  for (const std::string& juego : instalar::detalle::nombres_en(carpeta_raiz.get())) {
    if (!id_de_juego_valido(juego)) continue;
    const auto cerrojo = tomar_juego(raiz, juego, SiFalta::fallar);
    if (!cerrojo) continue;
    obra(juego, *cerrojo);
  }
}

}  // namespace

void quitar_versiones_viejas(const std::filesystem::path& raiz, const std::string& id, const CerrojoDeJuego&) {
  if (!id_de_juego_valido(id)) return;
  const auto instalado = leer_resumen_instalado(raiz, id);
  if (!instalado) return;
  const Apertura carpeta_juego = abrir_carpeta(raiz / id, SiFalta::fallar);
  if (!carpeta_juego) return;
  instalar::detalle::quitar_versiones_viejas(carpeta_de(raiz, id, carpeta_juego.get()), *instalado);
}

void ordenar_al_arrancar(const std::filesystem::path& raiz) {
  en_cada_juego(raiz, [&](const std::string& juego, const CerrojoDeJuego& cerrojo) {
    if (const Apertura carpeta_juego = abrir_carpeta(raiz / juego, SiFalta::fallar)) {
      completar_en(carpeta_de(raiz, juego, carpeta_juego.get()));
    }
    quitar_versiones_viejas(raiz, juego, cerrojo);
  });
}

void completar_cambios_interrumpidos(const std::filesystem::path& raiz) {
  en_cada_juego(raiz, [&](const std::string& juego, const CerrojoDeJuego&) {
    if (const Apertura carpeta_juego = abrir_carpeta(raiz / juego, SiFalta::fallar)) {
      completar_en(carpeta_de(raiz, juego, carpeta_juego.get()));
    }
  });
}

}  // namespace tovira
