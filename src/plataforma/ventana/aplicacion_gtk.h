// The window shell on GTK 3 and WebKitGTK: the one implementation of the
// platform layer's window and event interfaces. It builds the application
// from the generated context (single-instance facility first, then the window
// `principal` with the page served from memory), hands every call of the page
// to the launcher's dispatcher or to its own services, delivers answers and
// events from any thread, and runs the event loop on the calling thread.
//
// This header names no GUI type, so the program's entry can use it freely.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "comun/resultado.h"
#include "contexto/contexto.h"
#include "plataforma/eventos.h"
#include "plataforma/respuesta.h"
#include "plataforma/ventana.h"

namespace tovira::plataforma::escritorio {

// The launcher's command hook: the name of a command, its arguments as one
// compact JSON text, and the pending answer, which it may answer from any
// thread, at once or later.
using Despachador =
    std::function<void(std::string_view nombre, std::string_view argumentos_json, Respuesta respuesta)>;

class AplicacionGtk final : public EmisorDeEventos, public Aplicacion {
 public:
  // Touches no GUI: the emitter and the window lookup can be handed to the
  // core before the application is built. Events emitted before the page has
  // loaded wait for it.
  AplicacionGtk();
  ~AplicacionGtk() override;
  AplicacionGtk(const AplicacionGtk&) = delete;
  AplicacionGtk& operator=(const AplicacionGtk&) = delete;

  // Sends `nombre` with `carga_json` to the page's listeners. Any thread.
  // Fails with "la aplicación ha terminado" once the event loop has ended.
  Resultado<void> emitir(std::string_view nombre, std::string carga_json) override;

  // The window `principal` while it exists. Any thread.
  std::shared_ptr<Ventana> ventana(std::string_view etiqueta) override;

  // Builds the application and runs it on this (the main) thread until the
  // window is closed; gives the process's exit code:
  // - 0 when the window has been closed;
  // - 0 at once when another copy runs: it has been handed this start and
  //   brings its window to the front, and this copy opens nothing;
  // - 101 after writing "no se ha podido abrir Tovira Games: {cause}" to
  //   standard error when the application cannot be built.
  // `al_ser_la_unica` runs on this thread once this copy knows it is the only
  // one, before the window opens (work that another running copy could be in
  // the middle of). Call it once.
  [[nodiscard]] int ejecutar(configuracion::ContextoGenerado contexto, Despachador despachar,
                             OtraInstancia otra_instancia, const std::function<void()>& al_ser_la_unica = {});

  struct Nucleo;

 private:
  std::shared_ptr<Nucleo> nucleo_;
};

}  // namespace tovira::plataforma::escritorio
