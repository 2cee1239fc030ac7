// Start-up of the generated context: built on a thread of its own with an
// 8 MiB stack while the caller waits, so that no window exists before the
// context is complete.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "comun/resultado.h"
#include "contexto/contexto.h"

namespace tovira::configuracion {

inline constexpr std::size_t pila_del_hilo_de_arranque = 8 * 1024 * 1024;

// The body of the start-up thread: `crear_contexto` with the page files, its
// result handed back unchanged.
Resultado<ContextoGenerado> crear_contexto_en_hilo(RecursosDePagina ficheros);

// Runs `crear_contexto_en_hilo` on a new thread named "contexto" with an
// 8 MiB stack, waits for it and gives the context. It does not come back on
// failure:
// - the thread cannot be created: writes "unable to create thread with 8MiB
//   stack: {system error}" to standard error and ends the process with 101;
// - building fails: writes the thread's report and then "error: no se ha
//   podido crear el contexto generado" to standard error and ends with 101.
ContextoGenerado construir_contexto(RecursosDePagina ficheros);

// Writes "memory allocation of {bytes} bytes failed" and a line end to
// standard error and ends the process at once with code 7: nothing is
// unwound or released.
[[noreturn]] void memoria_agotada(std::size_t bytes);

namespace detalle {

using CuerpoDeArranque = std::function<Resultado<ContextoGenerado>(RecursosDePagina)>;

// `construir_contexto` with the thread's body and stack size given, so that
// its failure paths can be exercised.
ContextoGenerado construir_en_hilo(RecursosDePagina ficheros, const CuerpoDeArranque& cuerpo,
                                   std::size_t pila);

}  // namespace detalle
}  // namespace tovira::configuracion
