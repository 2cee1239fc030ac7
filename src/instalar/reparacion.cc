#include "instalar/reparacion.h"

#include <future>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "documentos/fichero_local.h"
#include "documentos/rutas.h"
#include "instalar/colocar.h"
#include "instalar/instalado.h"
#include "instalar/pool_bloqueante.h"
#include "comun/fichero.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

bool cancelado(const Cancelacion& cancelacion) { return cancelacion && cancelacion->load(); }

// True only when the check ran and said the file is right; a check that
// failed or was lost counts as damage. The file is reached as the download
// placed it, one folder at a time (a folder the player moved elsewhere by a
// link is followed), so the length of its path plays no part; a link at the
// file itself is not a right file.
bool comprobar(PoolBloqueante& pool, int version, Fichero fichero) {
  try {
    auto futuro = pool.ejecutar([version, fichero = std::move(fichero)] {
      return fichero_correcto_bajo(version, fichero, SiEnlace::seguir);
    });
    return futuro.get();
  } catch (...) {
    return false;
  }
}

Resultado<std::uint64_t> reparar(const Indice& indice, const fs::path& version, ProgresoCompartido& progreso,
                                 const std::shared_ptr<ProgresoCompartido>& compartido, const Cliente& cliente,
                                 const url::Url& direccion_version, const Cancelacion& cancelacion,
                                 const OpcionesDescarga& opciones) {
  std::uint64_t total = 0;
  for (const Fichero& f : indice.ficheros) total += f.bytes;
  poner_fase(progreso, "comprobando", total, indice.ficheros.size());

  // A missing version folder leaves every file damaged.
  const Apertura carpeta = abrir_carpeta(version, SiFalta::fallar);
  // One thread: at most one file is hashed at a time, and this thread only
  // waits for it.
  std::vector<Fichero> danados;
  {
    PoolBloqueante pool(1);
    for (const Fichero& f : indice.ficheros) {
      if (cancelado(cancelacion)) return fallo("cancelado");
      if (!comprobar(pool, carpeta.get(), f)) danados.push_back(f);
      progreso.sumar_hecho(f.bytes);
      progreso.sumar_fichero();
    }
  }
  if (danados.empty()) return 0;

  // A damaged file goes as itself (a link there too, never what it points
  // to), reached as the check reached it.
  std::uint64_t total_danados = 0;
  for (const Fichero& f : danados) {
    if (carpeta.get() >= 0) {
      const Lugar lugar = lugar_bajo(carpeta.get(), f.ruta, SiFalta::fallar, SiEnlace::seguir);
      if (lugar.padre.get() >= 0) borrar_arbol(lugar.padre.get(), lugar.hoja);  // an error is ignored
    }
    total_danados += f.bytes;
  }
  const std::uint64_t cuantos = danados.size();
  poner_fase(progreso, "descargando", total_danados, cuantos);
  // The installed version is the player's place: a folder moved elsewhere by
  // a link is written through, never replaced by an empty one.
  OpcionesDescarga en_version = opciones;
  en_version.enlaces = SiEnlace::seguir;
  TOVIRA_ASEGURAR(
      bajar_y_colocar(std::move(danados), version, direccion_version, cliente, compartido, cancelacion, en_version));
  const Apertura de_nuevo = abrir_carpeta(version, SiFalta::fallar);
  TOVIRA_ASEGURAR(preparar_ejecutable(de_nuevo.get(), version, indice.ejecutable, SiEnlace::seguir));
  return cuantos;
}

}  // namespace

Resultado<std::uint64_t> reparar_version(const fs::path& raiz, std::string_view id, AvisadorDeProgreso avisador,
                                         const Cliente& cliente, const url::Url& direccion_version,
                                         const Cancelacion& cancelacion, const OpcionesDescarga& opciones) {
  const auto instalado = leer_instalado(raiz, id);
  if (!instalado) return fallo("el juego no está instalado");
  const fs::path version = ruta_local(raiz / std::string(id), instalado->carpeta);

  const auto progreso = crear_progreso(std::string(id));
  InformadorDeProgreso informador(progreso, std::move(avisador));
  auto resultado = reparar(instalado->indice, version, *progreso, progreso, cliente, direccion_version,
                           cancelacion, opciones);
  informador.terminar();
  return resultado;
}

}  // namespace tovira
