/*
 * Builds the context on a pthread with a chosen stack size while the caller blocks in join. Caller
 * and thread share one Trabajo passed through the thread's void* argument. The caller reads the
 * result only after the join. The thread marks itself with MarcaDeConstruccion, so an unmet
 * allocation there ends the process with code 7. Every other failure, including thread creation
 * and exceptions, ends in parar_arranque with code 101.
 */
#include "contexto/hilo_de_contexto.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace tovira::configuracion {
namespace {

constexpr char nombre_del_hilo[] = "contexto";

// Lives on the caller's stack; it stays valid for the thread because the caller joins before
// returning.
struct Trabajo {
  RecursosDePagina ficheros;
  const detalle::CuerpoDeArranque* cuerpo;
  // Stays empty when the body never ran, for example when the thread was not created.
  std::optional<Resultado<ContextoGenerado>> resultado;
};

void* cuerpo_del_hilo(void* dato) {
  auto* trabajo = static_cast<Trabajo*>(dato);
  // Named from inside, so the name is there before the body runs.
  pthread_setname_np(pthread_self(), nombre_del_hilo);
  // While this lives, a failed operator new on this thread calls memoria_agotada instead of
  // throwing.
  const MarcaDeConstruccion marca;
  try {
    trabajo->resultado.emplace((*trabajo->cuerpo)(std::move(trabajo->ficheros)));
  } catch (const std::exception& e) {
    trabajo->resultado.emplace(fallo(e.what()));
  } catch (...) {
    trabajo->resultado.emplace(fallo("fallo desconocido"));
  }
  return nullptr;
}

}  // namespace

void parar_arranque(std::string_view texto) {
  std::string linea(texto);
  // Keeps the report on one line: "a\nb" is written as "a b\n".
  std::replace(linea.begin(), linea.end(), '\n', ' ');
  linea += '\n';
  std::fputs(linea.c_str(), stderr);
  std::fflush(stderr);
  // std::exit runs exit handlers and flushes streams, unlike the _exit in memoria_agotada.
  std::exit(101);
}

Resultado<ContextoGenerado> crear_contexto_en_hilo(RecursosDePagina ficheros) {
  return crear_contexto(ficheros);
}

ContextoGenerado construir_contexto(RecursosDePagina ficheros) {
  return detalle::construir_en_hilo(ficheros, crear_contexto_en_hilo, pila_del_hilo_de_arranque);
}

namespace detalle {

ContextoGenerado construir_en_hilo(RecursosDePagina ficheros, const CuerpoDeArranque& cuerpo,
                                   std::size_t pila) {
  Trabajo trabajo{ficheros, &cuerpo, std::nullopt};
  pthread_attr_t atributos;
  // e keeps the first nonzero pthread error. Each later step runs only while it is 0. The
  // attributes are destroyed whether or not creation succeeded.
  int e = pthread_attr_init(&atributos);
  if (e == 0) {
    e = pthread_attr_setstacksize(&atributos, pila);
    pthread_t hilo;
    if (e == 0) e = pthread_create(&hilo, &atributos, cuerpo_del_hilo, &trabajo);
    pthread_attr_destroy(&atributos);
    if (e == 0) pthread_join(hilo, nullptr);
  }
  if (e != 0) parar_arranque(std::string("unable to create thread with 8MiB stack: ") + std::strerror(e));
  if (!trabajo.resultado || !*trabajo.resultado) {
    parar_arranque("no se ha podido crear el contexto generado: " +
                   (trabajo.resultado ? trabajo.resultado->error() : std::string("sin resultado")));
  }
  return std::move(**trabajo.resultado);
}

}  // namespace detalle
}  // namespace tovira::configuracion
