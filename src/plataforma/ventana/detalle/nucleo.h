// The shell's inner state, shared by the application, its window handles and
// the work posted to the main thread. Only `terminado` and `ventana_viva` are
// read off the main thread; everything else belongs to the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "plataforma/ventana/aplicacion_gtk.h"
#include "plataforma/ventana/instancia.h"

namespace tovira::plataforma::escritorio {

struct AplicacionGtk::Nucleo : std::enable_shared_from_this<AplicacionGtk::Nucleo> {
  std::atomic<bool> terminado{false};
  std::atomic<bool> ventana_viva{false};

  Aplicacion* aplicacion = nullptr;
  configuracion::ContextoGenerado contexto;
  Despachador despachar;
  OtraInstancia otra_instancia;
  std::optional<InstanciaUnica> instancia;

  GtkWidget* ventana = nullptr;  // `principal`, until it is destroyed
  WebKitWebView* vista = nullptr;
  bool pagina_lista = false;
  std::deque<std::pair<std::string, std::string>> eventos_en_espera;  // name, payload
  std::map<std::uint64_t, std::string> oyentes;                       // id, event name
};

namespace detalle {

// Runs `trabajo` on the main thread: at once when called there while no
// other thread owns the main context, otherwise from the event loop.
void en_hilo_principal(std::function<void()> trabajo);

// The window `principal` from its settings, with the shell's reactions to
// its destruction. Main thread.
GtkWidget* crear_ventana(AplicacionGtk::Nucleo& nucleo, const configuracion::AjustesDeVentana& ajustes);

// The web view with the page scheme, the bridge and the event delivery.
// Main thread; the nucleus must outlive the view.
WebKitWebView* crear_vista(AplicacionGtk::Nucleo& nucleo, const configuracion::AjustesDeVentana& ajustes);

// Hands an event to the page, or keeps it until the page has loaded. Main thread.
void entregar_evento(AplicacionGtk::Nucleo& nucleo, std::string nombre, std::string carga);

// A handle on the window `principal` usable from any thread.
std::shared_ptr<Ventana> manejador_de_ventana(std::weak_ptr<AplicacionGtk::Nucleo> nucleo);

}  // namespace detalle
}  // namespace tovira::plataforma::escritorio
