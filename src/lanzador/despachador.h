// The command dispatcher: the one door from the page (or any other shell) to
// the launcher's sixteen commands.
//
// Four quick commands (cancelar, abrir_carpeta, abrir_web,
// abrir_carpeta_addons) run inside the dispatcher call and have answered when
// it returns. Every other command runs on a thread of its own and answers
// from there. An answer is a compact JSON text; a rejection carries the
// command's error text unchanged.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "addons/poner.h"
#include "comun/resultado.h"
#include "instalar/descarga.h"
#include "lanzador/enlace_con_ventana.h"
#include "lanzador/estado.h"
#include "plataforma/respuesta.h"

namespace tovira {

// The answer of a command that has nothing to give back: JSON null.
inline std::string respuesta_nula() { return "null"; }

// The running task commands. Waits for them all when destroyed, so nothing
// they borrow (Estado, the host) goes away under them.
class Tareas {
 public:
  Tareas() = default;
  Tareas(const Tareas&) = delete;
  Tareas& operator=(const Tareas&) = delete;
  ~Tareas() { esperar(); }

  // Runs `trabajo` on a new thread. When no thread can be made, runs it on
  // the calling one, so the call is still answered.
  void lanzar(std::function<void()> trabajo);
  // Waits until every task started so far has ended.
  void esperar();
  std::size_t en_curso() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable fin_;
  std::size_t en_curso_ = 0;
};

// Everything a command may use: the shared state, the link with the window, and the tasks.
struct Mando {
  Estado& est;
  EnlaceConVentana app;
  // The retry waits of game downloads; tests shorten them.
  OpcionesDescarga descarga = {};
  // The retry waits of add-on downloads; tests shorten them.
  OpcionesAddon addons = {};
  Tareas tareas;
};

// Dispatches one call. Gives false when `nombre` is not one of the sixteen
// commands (byte for byte): the call is then left untouched and the shell
// rejects it with its own "Command {} not found". Otherwise gives true; the
// call has been or will be answered through `respuesta`. `argumentos` is the
// JSON object of named arguments as text. A missing text argument rejects
// with "invalid args `{key}` for command `{name}`: command {name} missing
// required key {key}", one that is not a JSON string with the same lead and
// the JSON reader's description of the type error ("type must be string, but
// is number"). The argument is taken before anything else, so a guarded
// command whose argument is wrong never takes the guard.
[[nodiscard]] bool despachar_orden(Mando& mando, std::string_view nombre, std::string_view argumentos,
                                   plataforma::Respuesta respuesta);

// The one-operation guard, taken without waiting; fails with "ya se está
// instalando algo" while another guarded command holds it.
Resultado<Cerrojo::Permiso> tomar_cerrojo(Estado& est);

// Sets the cancel flag. Never fails.
void cancelar(Estado& est);

}  // namespace tovira
