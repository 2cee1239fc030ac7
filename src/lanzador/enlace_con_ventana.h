// What the commands reach of the window shell around them: the event emitter
// for progress reports and the application's windows. Both are optional:
// console modes and tests run without a window.
#pragma once

#include <memory>
#include <string_view>

#include "plataforma/eventos.h"
#include "plataforma/ventana.h"

namespace tovira {

struct EnlaceConVentana {
  std::shared_ptr<EmisorDeEventos> eventos;
  std::shared_ptr<plataforma::Aplicacion> aplicacion;
};

// The label of the launcher's one window.
inline constexpr std::string_view etiqueta_ventana_principal = "principal";

// The window etiqueta_ventana_principal, or nothing when there is none (no window shell, or
// the window was closed).
std::shared_ptr<plataforma::Ventana> ventana_principal(const EnlaceConVentana& app);

}  // namespace tovira
