// Child processes for the end-to-end tests: the program under test and the
// web host, each started with an environment of its own and its standard
// output and error in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comun/ficheros_prueba.h"

namespace tovira::prueba {

// What a child does when the test process ends before it: the web host must
// not outlive a crashed or timed-out test.
enum class AlMorirElPadre { seguir, terminar };

struct Lanzamiento {
  std::vector<std::string> argumentos;  // the program first
  std::vector<std::string> entorno;     // "NAME=value", the whole environment
  std::filesystem::path salida;         // standard output goes here
  std::filesystem::path error;          // standard error goes here
  AlMorirElPadre al_morir_el_padre = AlMorirElPadre::seguir;
};

// How a child ended.
struct Final {
  bool por_senal = false;
  int codigo = -1;  // the exit code, or the signal number when `por_senal`
};

// One running child. Killed (SIGKILL) and reaped when the object goes.
class Proceso {
 public:
  // Starts it; throws std::runtime_error when it cannot be started.
  explicit Proceso(const Lanzamiento& lanzamiento);
  Proceso(const Proceso&) = delete;
  Proceso& operator=(const Proceso&) = delete;
  ~Proceso();

  pid_t pid() const { return pid_; }

  // The ending when the child has ended, without waiting; it is reaped then.
  std::optional<Final> mirar();
  // Waits up to `plazo`; nothing when it is still running then.
  std::optional<Final> esperar(std::chrono::milliseconds plazo);
  // Sends `senal` when it still runs.
  void senalar(int senal);

 private:
  pid_t pid_ = -1;
  std::optional<Final> final_;
};

// The result of a run to its end.
struct Ejecucion {
  Final final;
  std::string salida;
  std::string error;
};

// Runs to its end, at most `plazo` (then it is killed and the ending says
// SIGKILL), and gives its output. The two files of `lanzamiento` are used.
Ejecucion ejecutar(const Lanzamiento& lanzamiento, std::chrono::milliseconds plazo);

// The environment variables that sanitizer builds read, as they are set in
// the test's own environment, so a child program is checked the same way.
std::vector<std::string> entorno_de_sanitizadores();

// Text for a test message: "exit N" or "signal N".
std::string describir(const Final& final);

}  // namespace tovira::prueba
