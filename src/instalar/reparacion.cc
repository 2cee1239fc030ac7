#include "instalar/reparacion.h"

#include <future>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "indice/fichero_local.h"
#include "indice/rutas.h"
#include "instalar/instalado.h"
#include "instalar/pool_bloqueante.h"
#include "plataforma/procesos.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

bool cancelado(const Cancelacion& cancelacion) { return cancelacion && cancelacion->load(); }

// True only when the check ran and said the file is right; a check that
// failed or was lost counts as damage.
bool comprobar(PoolBloqueante& pool, fs::path ruta, Fichero fichero) {
  try {
    auto futuro = pool.ejecutar([ruta = std::move(ruta), fichero = std::move(fichero)] {
      return fichero_correcto(ruta, fichero);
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

  // One thread: at most one file is hashed at a time, and this thread only
  // waits for it.
  std::vector<Fichero> danados;
  {
    PoolBloqueante pool(1);
    for (const Fichero& f : indice.ficheros) {
      if (cancelado(cancelacion)) return fallo("cancelado");
      if (!comprobar(pool, ruta_local(version, f.ruta), f)) danados.push_back(f);
      progreso.sumar_hecho(f.bytes);
      progreso.sumar_fichero();
    }
  }
  if (danados.empty()) return 0;

  std::uint64_t total_danados = 0;
  for (const Fichero& f : danados) {
    std::error_code ignorado;
    fs::remove(ruta_local(version, f.ruta), ignorado);
    total_danados += f.bytes;
  }
  const std::uint64_t cuantos = danados.size();
  poner_fase(progreso, "descargando", total_danados, cuantos);
  TOVIRA_ASEGURAR(
      bajar_y_colocar(std::move(danados), version, direccion_version, cliente, compartido, cancelacion, opciones));
  const fs::path ejecutable = ruta_local(version, indice.ejecutable);
  if (auto listo = plataforma::hacer_ejecutable(ejecutable); !listo) {
    return fallo("no se puede preparar " + texto_de_ruta(ejecutable) + ": " + listo.error());
  }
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
