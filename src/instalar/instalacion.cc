#include "instalar/instalacion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "documentos/id_de_juego.h"
#include "documentos/json_lector.h"
#include "documentos/rutas.h"
#include "instalar/colocar.h"
#include "instalar/instalado.h"
#include "documentos/fichero_local.h"
#include "instalar/detalle/cambio_de_version.h"
#include "comun/fichero.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

using detalle::CarpetaDeJuego;

bool cancelado(const Cancelacion& cancelacion) { return cancelacion && cancelacion->load(); }

bool mismo_fichero(const Lugar& a, const Lugar& b) {
  struct stat de_a {}, de_b {};
  return ::fstatat(a.padre.get(), a.hoja.c_str(), &de_a, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(b.padre.get(), b.hoja.c_str(), &de_b, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(de_a.st_mode) &&
         de_a.st_ino == de_b.st_ino && de_a.st_dev == de_b.st_dev;
}

bool hay_entrada(const Lugar& l) {
  struct stat datos {};
  return ::fstatat(l.padre.get(), l.hoja.c_str(), &datos, AT_SYMLINK_NOFOLLOW) == 0;
}

// The copy phase's sources: the installed version (the player's place, read
// through a link the player made), and a version folder of this code that the
// record does not name (an earlier attempt stopped between its switch and its
// record), whose files serve only once their digest is checked.
struct Fuentes {
  Descriptor instalada{-1};
  Descriptor suelta{-1};
};

struct Copia {
  const Fichero* fichero;
  const Descriptor* carpeta;  // one of `Fuentes`
  std::string origen;         // the source's `ruta` there
  bool comprobada;            // its digest was checked already
};

// Places one file of the copy list in the work folder. A file that an earlier
// attempt left there is kept only when it is a regular file with the right
// digest (or the very file of the installed version); anything else is
// removed as itself and placed again, never written through.
bool copiar_uno(int trabajo, const Copia& copia, const Cancelacion& cancelacion) {
  const Fichero& f = *copia.fichero;
  const Lugar origen = lugar_bajo(copia.carpeta->get(), copia.origen, SiFalta::fallar,
                                copia.comprobada ? SiEnlace::rechazar : SiEnlace::seguir);
  const Lugar destino = lugar_bajo(trabajo, f.ruta, SiFalta::crear, SiEnlace::reemplazar);
  if (destino.padre.get() < 0) return false;
  if (hay_entrada(destino)) {
    if (origen.padre.get() >= 0 && !copia.comprobada && mismo_fichero(origen, destino)) return true;
    if (fichero_correcto_en(destino.padre.get(), destino.hoja, f)) return true;
  }
  if (origen.padre.get() < 0) return false;
  return colocar_en(origen.padre.get(), origen.hoja, destino.padre.get(), destino.hoja, f, cancelacion).has_value();
}

// The copy, download and switch phases. Every ending comes back here so the
// caller can stop the ticker and make the closing report.
Resultado<Instalado> construir(const CarpetaDeJuego& g, const Descriptor& trabajo, const std::optional<Instalado>& instalado,
                               const std::vector<FicheroConOrigen>& plan, const Indice& indice,
                               ProgresoCompartido& progreso, const std::shared_ptr<ProgresoCompartido>& compartido,
                               const Cliente& cliente, const url::Url& direccion_version,
                               const Cancelacion& cancelacion, const OpcionesDescarga& opciones,
                               const fs::path& ruta_trabajo) {
  Fuentes fuentes;
  if (instalado) {
    fuentes.instalada =
        abrir_debajo(g.fd, ruta_local({}, instalado->carpeta), SiFalta::fallar, SiEnlace::seguir).tomar();
  }
  if (!instalado || instalado->carpeta != g.version) {
    fuentes.suelta = abrir_subcarpeta(g.fd, g.version, SiFalta::fallar).tomar();
  }
  std::vector<Copia> copias;
  std::vector<Fichero> sin_origen;
  for (const auto& entrada : plan) {
    const Fichero& f = entrada.fichero;
    if (entrada.origen && fuentes.instalada.get() >= 0) {
      copias.push_back({&f, &fuentes.instalada, *entrada.origen, false});
    } else if (fuentes.suelta.get() >= 0 && fichero_correcto_bajo(fuentes.suelta.get(), f)) {
      copias.push_back({&f, &fuentes.suelta, f.ruta, true});
    } else {
      sin_origen.push_back(f);
    }
  }
  std::uint64_t total_copias = 0;
  for (const Copia& copia : copias) total_copias += copia.fichero->bytes;
  poner_fase(progreso, "copiando", total_copias, copias.size());
  std::vector<Fichero> copias_fallidas;
  for (const Copia& copia : copias) {
    if (cancelado(cancelacion)) return fallo("cancelado");
    if (!copiar_uno(trabajo.get(), copia, cancelacion)) {
      if (cancelado(cancelacion)) return fallo("cancelado");
      copias_fallidas.push_back(*copia.fichero);
    }
    progreso.sumar_hecho(copia.fichero->bytes);
    progreso.sumar_fichero();
  }

  // Downloads: new contents first, then what could not be copied.
  std::vector<Fichero> bajadas = std::move(sin_origen);
  bajadas.insert(bajadas.end(), copias_fallidas.begin(), copias_fallidas.end());
  std::uint64_t total_bajadas = 0;
  std::unordered_set<std::string> contenidos;
  for (const Fichero& f : bajadas) {
    if (contenidos.insert(f.sha256).second) total_bajadas += f.bytes;
  }
  poner_fase(progreso, "descargando", total_bajadas, contenidos.size());
  TOVIRA_ASEGURAR(
      bajar_y_colocar(std::move(bajadas), ruta_trabajo, direccion_version, cliente, compartido, cancelacion, opciones));

  // Switching in; from here on a cancel is no longer looked at. Exactly the
  // indexed files are published, the executable's mode is on the disk before
  // the tree is, and the tree before the switch.
  poner_fase(progreso, "terminando", 0, 0);
  TOVIRA_ASEGURAR(preparar_ejecutable(trabajo.get(), ruta_trabajo, indice.ejecutable, SiEnlace::rechazar));
  if (detalle::podar(trabajo.get(), indice.ficheros)) asentar_arbol(ruta_trabajo);
  const std::string vieja = TOVIRA_INTENTAR(detalle::poner_version(g));

  Instalado registro{.codigo = indice.codigo, .carpeta = g.version, .indice = indice};
  const fs::path juego = ruta_trabajo.parent_path();
  if (const auto f = reemplazar_entero(juego / "instalado.json", escribir_bonito(registro))) {
    if (f->paso == FalloDeReemplazo::Paso::renombrar) {
      return fallo(texto_no_se_puede("guardar", "instalado.json", texto_de_errno(f->error)));
    }
    return fallo(texto_no_se_puede_escribir(texto_de_ruta(f->ruta), texto_de_errno(f->error)));
  }

  detalle::limpiar(g, vieja);
  return registro;
}

}  // namespace

std::vector<FicheroConOrigen> plan_de_copias(const std::vector<Fichero>& nuevos, const Indice* instalado,
                                             const std::set<std::string>& excluidas) {
  std::unordered_map<std::string, std::string> por_contenido;
  if (instalado) {
    for (const Fichero& f : instalado->ficheros) {
      if (excluidas.contains(f.ruta)) continue;
      por_contenido.try_emplace(f.sha256, f.ruta);
    }
  }
  std::vector<FicheroConOrigen> plan;
  plan.reserve(nuevos.size());
  for (const Fichero& f : nuevos) {
    FicheroConOrigen entrada{.fichero = f};
    if (auto it = por_contenido.find(f.sha256); it != por_contenido.end()) entrada.origen = it->second;
    plan.push_back(std::move(entrada));
  }
  return plan;
}

Resultado<Instalado> instalar_version(const fs::path& raiz, AvisadorDeProgreso avisador, const Cliente& cliente,
                                      const url::Url& direccion_version, const Indice& indice,
                                      const Cancelacion& cancelacion, const OpcionesDescarga& opciones) {
  if (!id_de_juego_valido(indice.juego)) return fallo("no hay ningún juego «" + indice.juego + "»");
  const fs::path juego = raiz / indice.juego;
  CarpetaDeJuego g;
  g.version = "v" + std::to_string(indice.codigo);
  g.trabajo = g.version + ".parcial";
  g.texto = texto_de_ruta(juego);
  g.ruta = juego;
  const fs::path trabajo = juego / g.trabajo;

  const bool habia_juego = ::access(juego.c_str(), F_OK) == 0;
  const Apertura carpeta_juego = abrir_carpeta(juego, SiFalta::crear);
  if (!carpeta_juego) return fallo(texto_no_se_puede_crear(g.texto, texto_de_errno(carpeta_juego.error())));
  g.fd = carpeta_juego.get();
  // A new game folder is on the disk before anything in it is.
  if (!habia_juego) asentar_carpeta(juego.parent_path().empty() ? fs::path(".") : juego.parent_path());
  detalle::completar_cambio(g);
  const std::optional<Instalado> instalado = leer_instalado(raiz, indice.juego);
  // An existing work folder is kept with whatever an earlier attempt left;
  // a link or anything else in its place is replaced by a real folder.
  Apertura de_trabajo = abrir_carpeta_propia(g.fd, g.trabajo);
  if (!de_trabajo) return fallo(texto_no_se_puede_crear(texto_de_ruta(trabajo), texto_de_errno(de_trabajo.error())));
  const Descriptor carpeta_trabajo = std::move(de_trabajo).tomar();
  const auto plan = plan_de_copias(indice.ficheros, instalado ? &instalado->indice : nullptr, {});

  const auto progreso = crear_progreso(indice.juego);
  InformadorDeProgreso informador(progreso, avisador);
  auto resultado = construir(g, carpeta_trabajo, instalado, plan, indice, *progreso, progreso, cliente,
                             direccion_version, cancelacion, opciones, trabajo);
  informador.terminar();
  avisar(avisador, leer_progreso(*progreso, 0.0));
  return resultado;
}

}  // namespace tovira
