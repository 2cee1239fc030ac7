#include "instalar/instalacion.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "documentos/id_de_juego.h"
#include "documentos/json_escritor.h"
#include "documentos/rutas.h"
#include "instalar/colocar.h"
#include "instalar/instalado.h"
#include "documentos/fichero_local.h"
#include "instalar/detalle/cambio_de_version.h"
#include "comun/fichero.h"
#include "comun/texto.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

using instalar::detalle::CarpetaDeJuego;

bool mismo_fichero(EnCarpeta a, EnCarpeta b) {
  const Ficha de_a = ficha_en(a);
  return de_a.es_regular() && de_a.mismo_fichero(ficha_en(b));
}

bool hay_entrada(EnCarpeta en) { return static_cast<bool>(ficha_en(en)); }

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
  std::string origen;  // the source's `ruta` in its folder of `Fuentes`
  bool suelta;         // from `Fuentes::suelta` (else `Fuentes::instalada`): its digest is checked before it serves
};

// Whether a file an earlier attempt left at `destino` may stay: a regular
// file of one name (a second one may lie outside the game) with the right
// digest, flushed to the disk now (a copy that a killed run made may never
// have been). Its mode is the trim's.
bool conservar(EnCarpeta destino, const Fichero& f) {
  const Apertura fichero = unico_correcto_en(destino.carpeta, destino.nombre, f);
  return fichero && !asentar_abierto(fichero.get());
}

// Where the files of one content (by SHA-256) link from once their installed
// source has as many names as its file system allows: the copy then made in
// the work folder (its `ruta` there), which serves every later file of that
// content; at its own limit the next copy takes its name (Enlace::propio).
// The installed version itself is never renamed.
using Relevos = std::unordered_map<std::string, std::string>;

// The folders the copy phase works in, each reached one path after another
// and kept open along the last one (`CaminoDeCarpetas`): a copy list in
// index order, which is by path as the build is published, enters each
// folder of the work folder and of the sources once, instead of walking
// down from the top for every file.
struct Caminos {
  Caminos(int trabajo, const Fuentes& fuentes)
      : destino(trabajo, SiFalta::crear, SiEnlace::reemplazar),
        relevo(trabajo, SiFalta::fallar, SiEnlace::rechazar),
        instalada(fuentes.instalada.get(), SiFalta::fallar, SiEnlace::seguir),
        suelta(fuentes.suelta.get(), SiFalta::fallar, SiEnlace::rechazar) {}
  CaminoDeCarpetas destino;
  CaminoDeCarpetas relevo;
  CaminoDeCarpetas instalada;
  CaminoDeCarpetas suelta;
};

// The entry of the document path split as `partida`, its folder opened by
// `camino` (-1 where that folder cannot be had): the name lives as long as
// `partida`, the folder until the walk's next call.
EnCarpeta entrada_de(CaminoDeCarpetas& camino, const RutaPartida& partida) {
  return {camino.abrir(partida.carpeta), partida.hoja.c_str()};
}

// Places one file of the copy list in the work folder. A file that an earlier
// attempt left there is kept only when it is a regular file with the right
// digest (or the very file of the installed version); anything else is
// removed as itself and placed again, never written through.
bool copiar_uno(Caminos& caminos, const Copia& copia, const Cancelacion& cancelacion, Relevos& relevos) {
  const Fichero& f = *copia.fichero;
  const RutaPartida de_origen = partir_ruta(copia.origen);
  const RutaPartida de_destino = partir_ruta(f.ruta);
  const EnCarpeta origen = entrada_de(copia.suelta ? caminos.suelta : caminos.instalada, de_origen);
  const EnCarpeta destino = entrada_de(caminos.destino, de_destino);
  if (destino.carpeta < 0) return false;
  if (hay_entrada(destino)) {
    if (origen.carpeta >= 0 && !copia.suelta && mismo_fichero(origen, destino)) return true;
    if (conservar(destino, f)) return true;
  }
  if (const auto relevo = copia.suelta ? relevos.end() : relevos.find(f.sha256); relevo != relevos.end()) {
    const RutaPartida de_relevo = partir_ruta(relevo->second);
    if (const EnCarpeta desde = entrada_de(caminos.relevo, de_relevo); desde.carpeta >= 0) {
      if (const auto colocado = colocar_desde(desde, destino, f, cancelacion, Enlace::propio)) {
        // Where the copy could not take the full one's name, it serves next.
        if (*colocado == Colocado::copia_en_el_tope) relevo->second = f.ruta;
        return true;
      }
      if (cancelado(cancelacion)) return false;
    }
    relevos.erase(relevo);  // gone meanwhile: the installed file serves again
  }
  if (origen.carpeta < 0) return false;
  if (copia.suelta && !fichero_correcto_en(origen.carpeta, de_origen.hoja, f)) return false;
  // A file of an unrecorded version folder is not the program's own: one
  // with a second name is copied, never linked.
  const auto colocado =
      colocar_desde(origen, destino, f, cancelacion, copia.suelta ? Enlace::solo_unico : Enlace::permitido);
  if (colocado && *colocado == Colocado::copia_en_el_tope) relevos.emplace(f.sha256, f.ruta);
  return colocado.has_value();
}

// The install's places: the game folder (open, with its names) and the open
// work folder inside it.
struct Obra {
  CarpetaDeJuego g;
  Descriptor carpeta_juego{-1};
  Descriptor trabajo{-1};
  fs::path ruta_trabajo() const { return g.ruta / g.trabajo; }
};

// Opens (creating them where missing) the game folder and the work folder,
// after completing a switch that an earlier run left half done.
Resultado<Obra> abrir_obra(const fs::path& raiz, const Indice& indice) {
  if (!id_de_juego_valido(indice.juego)) return fallo(texto_no_hay_juego(indice.juego));
  const fs::path juego = raiz / indice.juego;
  Obra obra;
  CarpetaDeJuego& g = obra.g;
  g.version = "v" + std::to_string(indice.codigo);
  g.trabajo = g.version + std::string(sufijo_de_trabajo);
  g.texto = texto_de_ruta(juego);
  g.ruta = juego;

  const bool habia_juego = ::access(juego.c_str(), F_OK) == 0;
  Apertura abierto = abrir_carpeta(juego, SiFalta::crear);
  if (!abierto) return fallo(texto_no_se_puede_crear(g.texto, texto_de_errno(abierto.error())));
  obra.carpeta_juego = std::move(abierto).tomar();
  g.fd = obra.carpeta_juego.get();
  // A new game folder is on the disk before anything in it is.
  if (!habia_juego) {
    const fs::path arriba = juego.parent_path().empty() ? fs::path(".") : juego.parent_path();
    if (const auto f = asentar_carpeta(arriba)) {
      return fallo(texto_de_fallo("crear", g.texto, f));
    }
  }
  instalar::detalle::completar_cambio(g);
  instalar::detalle::apartar_trabajo_en_uso(g);
  // An existing work folder is kept with whatever an earlier attempt left;
  // a link or anything else in its place is replaced by a real folder.
  Apertura de_trabajo = abrir_carpeta_propia(g.fd, g.trabajo);
  if (!de_trabajo) {
    return fallo(texto_no_se_puede_crear(texto_de_ruta(obra.ruta_trabajo()), texto_de_errno(de_trabajo.error())));
  }
  obra.trabajo = std::move(de_trabajo).tomar();
  return obra;
}

// The copy list and what has no source to copy from.
struct Reparto {
  Fuentes fuentes;
  std::vector<Copia> copias;  // from `fuentes`
  std::vector<Fichero> sin_origen;
};

// Whether a regular file of `f`'s size stands at its path below the folder
// `camino` walks (nothing is read: a first sorting of the candidates).
bool del_tamano(CaminoDeCarpetas& camino, const Fichero& f) {
  const RutaPartida partida = partir_ruta(f.ruta);
  const EnCarpeta en = entrada_de(camino, partida);
  return en.carpeta >= 0 && ficha_en(en).es_regular_de(f.bytes);
}

// Opens the copy phase's sources and gives each file of `plan` its source,
// where one has its content.
void repartir(const CarpetaDeJuego& g, const std::optional<Instalado>& instalado,
              const std::vector<FicheroConOrigen>& plan, Reparto& reparto) {
  Fuentes& fuentes = reparto.fuentes;
  if (instalado) {
    fuentes.instalada =
        abrir_debajo(g.fd, ruta_local({}, instalado->carpeta), SiFalta::fallar, SiEnlace::seguir).tomar();
  }
  if (!instalado || instalado->carpeta != g.version) {
    fuentes.suelta = abrir_subcarpeta(g.fd, g.version, SiFalta::fallar).tomar();
  }
  CaminoDeCarpetas en_suelta(fuentes.suelta.get(), SiFalta::fallar, SiEnlace::rechazar);
  for (const auto& entrada : plan) {
    const Fichero& f = entrada.fichero;
    if (entrada.origen && fuentes.instalada.get() >= 0) {
      reparto.copias.push_back({&f, *entrada.origen, false});
    } else if (fuentes.suelta.get() >= 0 && del_tamano(en_suelta, f)) {
      // Its digest is checked in the copy phase, which the page shows with
      // its counters and which a cancel stops between two files.
      reparto.copias.push_back({&f, f.ruta, true});
    } else {
      reparto.sin_origen.push_back(f);
    }
  }
}

// The copy phase: gives the files that could not be copied, to be fetched.
Resultado<std::vector<Fichero>> copiar(const Obra& obra, const Fuentes& fuentes, const std::vector<Copia>& copias,
                                       ProgresoCompartido& progreso, const Cancelacion& cancelacion) {
  std::uint64_t total_copias = 0;
  for (const Copia& copia : copias) total_copias += copia.fichero->bytes;
  poner_fase(progreso, "copiando", total_copias, copias.size());
  std::vector<Fichero> copias_fallidas;
  Relevos relevos;
  Caminos caminos(obra.trabajo.get(), fuentes);
  for (const Copia& copia : copias) {
    if (cancelado(cancelacion)) return fallo(texto_cancelado());
    if (!copiar_uno(caminos, copia, cancelacion, relevos)) {
      if (cancelado(cancelacion)) return fallo(texto_cancelado());
      copias_fallidas.push_back(*copia.fichero);
    }
    progreso.sumar_hecho(copia.fichero->bytes);
    progreso.sumar_fichero();
  }
  return copias_fallidas;
}

// The download phase: new contents first, then what could not be copied.
Resultado<void> bajar(std::vector<Fichero> bajadas, const Obra& obra, const Ejecucion& ejecucion,
                      const std::shared_ptr<ProgresoCompartido>& progreso) {
  std::uint64_t total_bajadas = 0;
  std::size_t total_contenidos = 0;
  {
    // Gone before the download starts: no copy of every digest held through it.
    std::unordered_set<std::string_view> contenidos;
    for (const Fichero& f : bajadas) {
      if (contenidos.insert(f.sha256).second) total_bajadas += f.bytes;
    }
    total_contenidos = contenidos.size();
  }
  poner_fase(*progreso, "descargando", total_bajadas, total_contenidos);
  return bajar_y_colocar(std::move(bajadas),
                         CarpetaDeDestino{.fd = obra.trabajo.get(),
                                          .ruta = obra.ruta_trabajo(),
                                          .a_nombrar = obra.g.ruta,
                                          .carpetas = CarpetasAsentadas::por_quien_llama},
                         ejecucion, progreso);
}

// The work folder is held for the whole run and filled through its
// descriptor: the switch renames its name only while that name is still the
// folder that was filled (swapped for a link meanwhile, the version would
// lead outside the games root).
Resultado<void> sigue_en_su_sitio(const Obra& obra) {
  if (const Ficha nombrada = ficha_en({obra.g.fd, obra.g.trabajo.c_str()});
      nombrada.es_carpeta() && nombrada.mismo_fichero(ficha_de(obra.trabajo.get()))) {
    return {};
  }
  return fallo(texto_no_se_puede_colocar("la versión nueva", texto_de_ruta(obra.ruta_trabajo()) +
                                                                 " ya no es la carpeta que se ha llenado"));
}

// The switch phase; from here on a cancel is no longer looked at. Exactly the
// indexed files are published, the executable's mode is on the disk before
// the tree is, and the tree before the switch; the record follows it.
Resultado<Instalado> cambiar(const Obra& obra, const Indice& indice, ProgresoCompartido& progreso) {
  poner_fase(progreso, "terminando", 0, 0);
  const fs::path ruta_trabajo = obra.ruta_trabajo();
  TOVIRA_ASEGURAR(preparar_ejecutable(obra.trabajo.get(), ruta_trabajo, indice.ejecutable, SiEnlace::rechazar));
  // The trim flushes each folder as it enters it and again where it removed
  // something: the whole tree is on the disk once it answers.
  TOVIRA_ASEGURAR(instalar::detalle::podar(obra.trabajo.get(), ruta_trabajo, indice.ficheros, indice.ejecutable));
  TOVIRA_ASEGURAR(sigue_en_su_sitio(obra));
  const std::string vieja = TOVIRA_INTENTAR(instalar::detalle::poner_version(obra.g));

  Instalado registro{.codigo = indice.codigo, .carpeta = obra.g.version, .indice = indice};
  TOVIRA_ASEGURAR(guardar_instalado(obra.g.fd, obra.g.ruta, registro));
  instalar::detalle::limpiar(obra.g, vieja);
  return registro;
}

// The copy, download and switch phases. Every ending comes back here so the
// caller can stop the ticker and make the closing report.
Resultado<Instalado> construir(const Obra& obra, const Indice& indice, const std::optional<Instalado>& instalado,
                               const Ejecucion& ejecucion, const std::shared_ptr<ProgresoCompartido>& progreso) {
  const auto plan = plan_de_copias(indice.ficheros, instalado ? &instalado->indice : nullptr, {});
  Reparto reparto;
  repartir(obra.g, instalado, plan, reparto);
  std::vector<Fichero> bajadas = std::move(reparto.sin_origen);
  const std::vector<Fichero> fallidas =
      TOVIRA_INTENTAR(copiar(obra, reparto.fuentes, reparto.copias, *progreso, ejecucion.cancelacion));
  bajadas.insert(bajadas.end(), fallidas.begin(), fallidas.end());
  TOVIRA_ASEGURAR(bajar(std::move(bajadas), obra, ejecucion, progreso));
  return cambiar(obra, indice, *progreso);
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

Resultado<Instalado> instalar_version(const fs::path& raiz, const Indice& indice, const Ejecucion& ejecucion) {
  const Obra obra = TOVIRA_INTENTAR(abrir_obra(raiz, indice));
  const std::optional<Instalado> instalado = leer_instalado(raiz, indice.juego);

  const auto progreso = crear_progreso(indice.juego);
  InformadorDeProgreso informador(progreso, ejecucion.avisador);
  auto resultado = construir(obra, indice, instalado, ejecucion, progreso);
  informador.terminar();
  avisar(ejecucion.avisador, leer_progreso(*progreso, 0.0));
  return resultado;
}

}  // namespace tovira
