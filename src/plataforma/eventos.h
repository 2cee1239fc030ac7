// The platform layer's event emitter: how the core sends a named event with a
// JSON payload to every listener of the application (the page and listeners
// inside the host). The window shell implements it; console modes and tests
// use their own implementations or none.
#pragma once

#include <string>
#include <string_view>

#include "comun/resultado.h"

namespace tovira {

class EmisorDeEventos {
 public:
  virtual ~EmisorDeEventos() = default;

  // Emits the event `nombre` with `carga_json` (one compact JSON text) as its
  // payload. Callable from any thread; an implementation that must deliver on
  // its own thread queues the event and answers at once. Gives nothing, or the
  // implementation's own error text when the event cannot be handed over.
  virtual Resultado<void> emitir(std::string_view nombre, std::string carga_json) = 0;

 protected:
  EmisorDeEventos() = default;
  EmisorDeEventos(const EmisorDeEventos&) = default;
  EmisorDeEventos& operator=(const EmisorDeEventos&) = default;
};

}  // namespace tovira
