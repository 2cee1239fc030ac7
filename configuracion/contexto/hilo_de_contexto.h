// Start-up of the generated context: built on a thread of its own with an
// 8 MiB stack while the caller waits, so that no window exists before the
// context is complete.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "comun/resultado.h"
#include "contexto/contexto.h"
#include "contexto/memoria.h"

namespace tovira::configuracion {

inline constexpr std::size_t pila_del_hilo_de_arranque = 8 * 1024 * 1024;

// The body of the start-up thread: `crear_contexto` with the page files, its
// result handed back unchanged.
Resultado<ContextoGenerado> crear_contexto_en_hilo(RecursosDePagina ficheros);

// Runs `crear_contexto_en_hilo` on a new thread named "contexto" with an
// 8 MiB stack, waits for it and gives the context. It does not come back on
// failure, and writes one line to standard error:
// - the thread cannot be created: "unable to create thread with 8MiB stack:
//   {system error}", exit code 101;
// - building fails (an error or an exception): "no se ha podido crear el
//   contexto generado: {cause}", exit code 101;
// - memory runs out on the thread: "memory allocation of {n} bytes failed"
//   (`memoria_agotada`), exit code 7 at once.
ContextoGenerado construir_contexto(RecursosDePagina ficheros);

// A fatal stop of start-up: writes `texto` (line ends in it become blanks)
// and one line end to standard error and ends the process with 101. Used for
// every failure that leaves the program without a context or a client.
[[noreturn]] void parar_arranque(std::string_view texto);

namespace detalle {

using CuerpoDeArranque = std::function<Resultado<ContextoGenerado>(RecursosDePagina)>;

// `construir_contexto` with the thread's body and stack size given, so that
// its failure paths can be exercised.
ContextoGenerado construir_en_hilo(RecursosDePagina ficheros, const CuerpoDeArranque& cuerpo,
                                   std::size_t pila);

}  // namespace detalle
}  // namespace tovira::configuracion
