/*
 * Builds the generated context on a thread of its own, with a stack size the caller chooses, and
 * turns any failure into a line on standard error and a process exit. construir_contexto hands
 * crear_contexto_en_hilo and pila_del_hilo_de_arranque to construir_en_hilo, which passes a
 * Trabajo to cuerpo_del_hilo, joins the thread and moves the result out. While the thread runs,
 * running out of memory exits with 7, and exceptions become a failed result; a thread that cannot
 * start, or a failed result, exits with 101.
 */
#include "contexto/arranque.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

namespace tovira::configuracion {
namespace {

constexpr char nombre_del_hilo[] = "contexto";

// Lives on the caller's stack and is shared with the thread; the join keeps it alive for as long
// as the thread uses it.
struct Trabajo {
  RecursosDePagina ficheros;
  const detalle::CuerpoDeArranque* cuerpo;
  std::optional<Resultado<ContextoGenerado>> resultado;
};

// Memory exhaustion while the context is built ends the process at once; the
// standard handler gives no size, so the report names none.
void sin_memoria_al_construir() {
  static constexpr char texto[] = "memory allocation failed\n";
  [[maybe_unused]] auto escrito = ::write(STDERR_FILENO, texto, sizeof texto - 1);
  ::_exit(7);
}

void* cuerpo_del_hilo(void* dato) {
  auto* trabajo = static_cast<Trabajo*>(dato);
  // Named from inside, so the name is there before the body runs.
  pthread_setname_np(pthread_self(), nombre_del_hilo);
  try {
    trabajo->resultado.emplace((*trabajo->cuerpo)(std::move(trabajo->ficheros)));
  } catch (const std::exception& e) {
    trabajo->resultado.emplace(fallo(e.what()));
  } catch (...) {
    trabajo->resultado.emplace(fallo("fallo desconocido"));
  }
  return nullptr;
}

[[noreturn]] void terminar(const std::string& linea) {
  std::fputs(linea.c_str(), stderr);
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace

// The report goes through a stack buffer and a raw write to the descriptor, so it needs no heap.
void memoria_agotada(std::size_t bytes) {
  char texto[80];
  int n = std::snprintf(texto, sizeof texto, "memory allocation of %zu bytes failed\n", bytes);
  if (n > 0) [[maybe_unused]] auto escrito = ::write(STDERR_FILENO, texto, static_cast<std::size_t>(n));
  ::_exit(7);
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
  int e = pthread_attr_init(&atributos);
  if (e == 0) {
    e = pthread_attr_setstacksize(&atributos, pila);
    pthread_t hilo;
    // The handler is process-wide: until it is restored after the join, an allocation failing in
    // any thread ends the process.
    std::new_handler anterior = std::set_new_handler(sin_memoria_al_construir);
    if (e == 0) e = pthread_create(&hilo, &atributos, cuerpo_del_hilo, &trabajo);
    pthread_attr_destroy(&atributos);
    if (e == 0) {
      pthread_join(hilo, nullptr);
    }
    std::set_new_handler(anterior);
  }
  if (e != 0) {
    terminar(std::string("unable to create thread with 8MiB stack: ") + std::strerror(e) + "\n");
  }
  // An empty optional, where the body stored nothing, and a failed result both end the process.
  if (!trabajo.resultado || !*trabajo.resultado) {
    std::string informe = trabajo.resultado ? trabajo.resultado->error() : "sin resultado";
    terminar("thread '" + std::string(nombre_del_hilo) + "' failed: " + informe +
             "\nerror: no se ha podido crear el contexto generado\n");
  }
  return std::move(**trabajo.resultado);
}

}  // namespace detalle
}  // namespace tovira::configuracion
