/*
 * Routes named calls from the window shell to the launcher's commands through a fixed table. For
 * each command the table gives whether it runs inline or on a task thread, which JSON key holds
 * its one string argument, and whether it needs the one-operation guard. ejecutar takes the
 * argument, then the guard, then runs the command with exceptions turned into rejection texts, and
 * answers only after the guard is released. Tareas counts detached task threads so that its
 * destructor can wait for all of them.
 */
#include "lanzador/despachador.h"

#include <nlohmann/json.hpp>

#include <array>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "instalar/instalado.h"
#include "lanzador/ordenes.h"
#include "lanzador/ordenes_lanzador.h"

namespace tovira {

namespace {

// rapida runs inside despachar_orden on the caller's thread; tarea runs through Tareas::lanzar.
enum class Clase { rapida, tarea };
enum class Argumento { ninguno, id, url, nombre };
// si holds the one-operation guard for the command's run; si_y_limpia_cancelacion also clears the
// cancel flag once the guard is held, so a cancel left from an earlier run does not stop the new
// one.
enum class Guarda { no, si, si_y_limpia_cancelacion };

struct Orden {
  std::string_view nombre;
  Clase clase;
  Argumento argumento;
  Guarda guarda;
  Resultado<std::string> (*ejecutar)(Mando&, const std::string&);
};

// Fits a command that takes no argument to the table's two-parameter signature, ignoring the empty
// text it is given.
template <Resultado<std::string> (*F)(Mando&)>
Resultado<std::string> sin_argumento(Mando& m, const std::string&) {
  return F(m);
}

Resultado<std::string> cancelar_y_nulo(Mando& m, const std::string&) {
  cancelar(m.est);
  return respuesta_nula();
}


// Searched linearly by despachar_orden, where the first entry whose name equals the call's name is
// used.
const std::array<Orden, 16> ordenes = {{
    {"ver_catalogo", Clase::tarea, Argumento::ninguno, Guarda::no, sin_argumento<orden_ver_catalogo>},
    {"estado_juego", Clase::tarea, Argumento::id, Guarda::no, orden_estado_juego},
    {"servidor", Clase::tarea, Argumento::id, Guarda::no, orden_servidor},
    {"instalar_juego", Clase::tarea, Argumento::id, Guarda::si_y_limpia_cancelacion, orden_instalar_juego},
    {"reparar_juego", Clase::tarea, Argumento::id, Guarda::si_y_limpia_cancelacion, orden_reparar_juego},
    {"cancelar", Clase::rapida, Argumento::ninguno, Guarda::no, cancelar_y_nulo},
    {"desinstalar_juego", Clase::tarea, Argumento::id, Guarda::si, orden_desinstalar_juego},
    {"jugar", Clase::tarea, Argumento::id, Guarda::no, orden_jugar},
    {"abrir_carpeta", Clase::rapida, Argumento::id, Guarda::no, orden_abrir_carpeta},
    {"abrir_web", Clase::rapida, Argumento::url, Guarda::no, orden_abrir_web},
    {"lanzador", Clase::tarea, Argumento::ninguno, Guarda::no, sin_argumento<orden_lanzador>},
    {"actualizar_lanzador", Clase::tarea, Argumento::ninguno, Guarda::no, sin_argumento<orden_actualizar_lanzador>},
    {"ver_addons", Clase::tarea, Argumento::ninguno, Guarda::no, sin_argumento<orden_ver_addons>},
    // The add-on changes exclude each other and the game operations, but
    // leave the cancel flag alone: it belongs to installs and repairs.
    {"instalar_addon", Clase::tarea, Argumento::nombre, Guarda::si, orden_instalar_addon},
    {"quitar_addon", Clase::tarea, Argumento::nombre, Guarda::si, orden_quitar_addon},
    {"abrir_carpeta_addons", Clase::rapida, Argumento::ninguno, Guarda::no, sin_argumento<orden_abrir_carpeta_addons>},
}};

std::string_view clave_de(Argumento a) {
  switch (a) {
    case Argumento::id: return "id";
    case Argumento::url: return "url";
    case Argumento::nombre: return "nombre";
    case Argumento::ninguno: break;
  }
  return "";
}

// The text argument of `orden`, or the shell's text for a missing or mistyped one.
Resultado<std::string> tomar_argumento(const Orden& orden, std::string_view argumentos) {
  if (orden.argumento == Argumento::ninguno) return std::string();
  const std::string clave(clave_de(orden.argumento));
  const std::string nombre(orden.nombre);
  const std::string lead = "invalid args `" + clave + "` for command `" + nombre + "`: ";
  // Parsing without exceptions gives a discarded value for malformed text, which is not an object,
  // so bad JSON gets the missing-key text.
  nlohmann::json objeto = nlohmann::json::parse(argumentos, nullptr, /*allow_exceptions=*/false);
  if (!objeto.is_object() || !objeto.contains(clave)) {
    return fallo(lead + "command " + nombre + " missing required key " + clave);
  }
  // For example {"id": 5} is rejected with the lead and "type must be string, but is number".
  const nlohmann::json& valor = objeto[clave];
  // The JSON reader's own description of the type error, without its code.
  if (!valor.is_string()) return fallo(lead + "type must be string, but is " + valor.type_name());
  return valor.get<std::string>();
}

void ejecutar(Mando& mando, const Orden& orden, const std::string& argumentos, const plataforma::Respuesta& respuesta) {
  auto argumento = tomar_argumento(orden, argumentos);
  if (!argumento) {
    respuesta.rechazar(std::move(argumento).error());
    return;
  }
  Resultado<std::string> resultado = fallo("");
  {
    std::optional<Cerrojo::Permiso> permiso;
    if (orden.guarda != Guarda::no) {
      auto tomado = tomar_cerrojo(mando.est);
      if (!tomado) {
        respuesta.rechazar(std::move(tomado).error());
        return;
      }
      permiso.emplace(std::move(*tomado));
      // The flag is cleared only after the guard is taken, so a refused call never clears the
      // cancel of an install that is running.
      if (orden.guarda == Guarda::si_y_limpia_cancelacion) mando.est.cancelacion->store(false);
    }
    // Exceptions become rejections instead of leaving a task thread, where an uncaught one would
    // end the process through std::terminate.
    try {
      resultado = orden.ejecutar(mando, *argumento);
    } catch (const std::exception& e) {
      resultado = fallo(std::string("error interno: ") + e.what());
    } catch (...) {
      resultado = fallo("error interno");
    }
    // The guard is given back here, before the answer leaves.
  }
  if (resultado) {
    respuesta.resolver(std::move(*resultado));
  } else {
    respuesta.rechazar(std::move(resultado).error());
  }
}

}  // namespace

// The count rises before any thread starts, so an esperar that begins right after this call
// already sees the task.
void Tareas::lanzar(std::function<void()> trabajo) {
  {
    std::lock_guard guarda(mutex_);
    ++en_curso_;
  }
  auto cuerpo = [this, trabajo = std::move(trabajo)]() mutable {
    trabajo();
    // Whatever the task holds (its answer, copies of its arguments) goes
    // before it stops counting: once the count is 0 its owner may be gone.
    trabajo = nullptr;
    std::lock_guard guarda(mutex_);
    if (--en_curso_ == 0) fin_.notify_all();
  };
  try {
    std::thread(cuerpo).detach();
  } catch (const std::system_error&) {
    // std::thread throws system_error when no thread can be made; the body then runs here and
    // still counts itself down.
    cuerpo();
  }
}

void Tareas::esperar() {
  std::unique_lock guarda(mutex_);
  fin_.wait(guarda, [&] { return en_curso_ == 0; });
}

std::size_t Tareas::en_curso() const {
  std::lock_guard guarda(mutex_);
  return en_curso_;
}

Resultado<Cerrojo::Permiso> tomar_cerrojo(Estado& est) {
  auto permiso = est.cerrojo.intentar();
  if (!permiso) return fallo(texto_ya_instalando());
  return std::move(*permiso);
}

void cancelar(Estado& est) { est.cancelacion->exchange(true); }

bool despachar_orden(Mando& mando, std::string_view nombre, std::string_view argumentos,
                     plataforma::Respuesta respuesta) {
  const Orden* orden = nullptr;
  for (const Orden& o : ordenes) {
    if (o.nombre == nombre) {
      orden = &o;
      break;
    }
  }
  if (orden == nullptr) return false;

  if (orden->clase == Clase::rapida) {
    ejecutar(mando, *orden, std::string(argumentos), respuesta);
  } else {
    // The caller's argument view is copied into a string because the task may run after this call
    // returns; mando is taken by reference and stays valid because Tareas waits in its destructor.
    mando.tareas.lanzar([&mando, orden, argumentos = std::string(argumentos), respuesta] {
      ejecutar(mando, *orden, argumentos, respuesta);
    });
  }
  return true;
}

}  // namespace tovira
