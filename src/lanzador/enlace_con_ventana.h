// What the commands reach of the window shell around them: the event emitter
// for progress reports and the application's windows. Both are optional:
// console modes and tests run without a window.
#pragma once

#include <memory>

#include "plataforma/eventos.h"
#include "plataforma/ventana.h"

namespace tovira {

struct EnlaceConVentana {
  std::shared_ptr<EmisorDeEventos> eventos;
  std::shared_ptr<plataforma::Aplicacion> aplicacion;
};

// The window "principal", or nothing when there is none (no window shell, or
// the window was closed).
std::shared_ptr<plataforma::Ventana> ventana_principal(const EnlaceConVentana& app);

}  // namespace tovira
