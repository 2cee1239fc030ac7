#include "lanzador/prueba_instalar.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "comun/texto.h"
#include "documentos/id_de_juego.h"
#include "documentos/validar_indice.h"
#include "instalar/instalacion.h"
#include "instalar/instalado.h"
#include "instalar/reparacion.h"
#include "lanzador/catalogo.h"
#include "lanzador/consola.h"
#include "lanzador/documento_version.h"
#include "plataforma/entorno.h"

namespace tovira {

namespace {

double en_mb(double bytes) { return bytes / 1048576.0; }

}  // namespace

std::string juego_de_prueba(std::optional<std::string> argumento) {
  return argumento ? std::move(*argumento) : std::string("selmora");
}

std::filesystem::path raiz_de_prueba() {
  if (auto raiz = plataforma::leer_variable("TOVIRA_RAIZ")) return std::filesystem::path(*raiz);
  const auto base = plataforma::leer_variable("XDG_DATA_HOME").value_or(".");
  return std::filesystem::path(base) / "Tovira Games" / "Juegos";
}

std::string linea_de_progreso(const Progreso& p) {
  // The phase word is padded by characters, not bytes.
  std::string fase = p.fase;
  std::size_t caracteres = 0;
  for (unsigned char c : fase) caracteres += (c & 0xC0) != 0x80;
  if (caracteres < 12) fase.append(12 - caracteres, ' ');
  char cifras[160];
  std::snprintf(cifras, sizeof cifras, " %7.1f / %7.1f MB · %llu/%llu ficheros · %.1f MB/s",
                en_mb(static_cast<double>(p.hecho)), en_mb(static_cast<double>(p.total)),
                static_cast<unsigned long long>(p.ficheros), static_cast<unsigned long long>(p.ficheros_total),
                en_mb(p.velocidad));
  return "  " + fase + cifras;
}

Resultado<void> probar_instalacion(Estado& est, const std::string& id, const std::filesystem::path& raiz,
                                   const OpcionesDescarga& opciones) {
  const Juego juego = TOVIRA_INTENTAR(buscar_juego(est, id));
  const VersionBajada version = TOVIRA_INTENTAR(bajar_version(est, juego));
  const url::Url direccion_indice = TOVIRA_INTENTAR(version.direccion.unir(version.version.indice));
  const Indice indice = TOVIRA_INTENTAR(bajar_indice(est.cliente, direccion_indice));
  TOVIRA_ASEGURAR(validar_indice(indice, &version.version));

  // A line that cannot be written stops the run (through the cancel flag
  // while the install runs): the failure to write is what the run reports.
  const auto salida = std::make_shared<SalidaDeConsola>(est.cancelacion);
  const auto con_salida = [&salida](std::string texto) {
    return fallo(salida->fallo().value_or(std::move(texto)));
  };
  // The game is this run's until it ends, install and check alike: a window
  // or another console working on it refuses this run, or is refused.
  // (An index whose game id breaks the rule is refused by the install.)
  CerrojoDeJuego cerrojo, del_comprobado;
  if (id_de_juego_valido(indice.juego)) cerrojo = TOVIRA_INTENTAR(tomar_juego(raiz, indice.juego, SiFalta::crear));
  if (id != indice.juego) del_comprobado = TOVIRA_INTENTAR(tomar_juego(raiz, id, SiFalta::crear));
  const auto instalado = leer_resumen_instalado(raiz, id);
  salida->escribir(juego.nombre + " " + (instalado ? std::to_string(instalado->codigo) : std::string("nada")) +
                   " → " + std::to_string(version.version.codigo) + " (" +
                   std::to_string(indice.ficheros.size()) + " ficheros) en " + texto_de_ruta(raiz));
  if (auto f = salida->fallo()) return fallo(std::move(*f));

  const auto impresora = crear_avisador([salida](Progreso p) { salida->escribir(linea_de_progreso(p)); });
  const auto inicio = std::chrono::steady_clock::now();
  const Ejecucion ejecucion{.cliente = est.cliente, .base = version.direccion, .cancelacion = est.cancelacion,
                            .opciones = opciones, .avisador = impresora};
  auto nuevo = instalar_version(raiz, indice, ejecucion);
  if (!nuevo) return con_salida(std::move(nuevo).error());
  const std::chrono::duration<double> pasado = std::chrono::steady_clock::now() - inicio;
  char segundos[64];
  std::snprintf(segundos, sizeof segundos, "%.1f", pasado.count());
  salida->escribir("instalada la " + std::to_string(nuevo->codigo) + " en " + segundos + " s");
  if (auto f = salida->fallo()) return fallo(std::move(*f));

  auto rotos = reparar_version(raiz, id, ejecucion);
  if (!rotos) return con_salida(std::move(rotos).error());
  salida->escribir("comprobada: " + std::to_string(*rotos) + " ficheros rotos");
  if (auto f = salida->fallo()) return fallo(std::move(*f));
  return {};
}

int prueba_instalar(Estado& est, const std::string& id) {
  // As the window's start-up does: every game's cut switch is completed
  // (an update then copies from that build instead of fetching it all), and
  // old builds that nothing runs from go, in each game that no other
  // launcher is working on.
  const std::filesystem::path raiz = raiz_de_prueba();
  ordenar_al_arrancar(raiz);
  auto resultado = probar_instalacion(est, id, raiz);
  if (!resultado) {
    // The run fails with 1 whether or not this last line gets out: a
    // standard error that cannot be written leaves nobody else to tell.
    (void)escribir_linea(stderr, "ERROR: " + resultado.error());
    return 1;
  }
  return 0;
}

}  // namespace tovira
