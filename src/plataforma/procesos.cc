#include "plataforma/procesos.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace tovira::plataforma {

namespace {

constexpr const char* abridor = "xdg-open";

enum class Busqueda { ruta_exacta, en_path };

// Waits for `pid` on a thread of its own, so the child never stays a zombie
// and the caller never waits.
void cosechar(pid_t pid) {
  try {
    std::thread([pid] {
      int estado = 0;
      while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is reaped by whoever inherits it at exit.
  }
}

Resultado<void> lanzar(const std::string& programa, const std::vector<std::string>& argumentos,
                       const std::filesystem::path* carpeta, Busqueda busqueda) {
  std::vector<char*> argv;
  argv.reserve(argumentos.size() + 2);
  argv.push_back(const_cast<char*>(programa.c_str()));
  for (const auto& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t acciones;
  if (int e = ::posix_spawn_file_actions_init(&acciones); e != 0) return fallo(std::generic_category().message(e));
  if (carpeta != nullptr) {
    if (int e = ::posix_spawn_file_actions_addchdir_np(&acciones, carpeta->c_str()); e != 0) {
      ::posix_spawn_file_actions_destroy(&acciones);
      return fallo(std::generic_category().message(e));
    }
  }
  pid_t pid = 0;
  const int e = busqueda == Busqueda::en_path
                    ? ::posix_spawnp(&pid, programa.c_str(), &acciones, nullptr, argv.data(), environ)
                    : ::posix_spawn(&pid, programa.c_str(), &acciones, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&acciones);
  if (e != 0) return fallo(std::generic_category().message(e));
  cosechar(pid);
  return {};
}

}  // namespace

Resultado<void> iniciar_programa(const std::filesystem::path& programa, const std::vector<std::string>& argumentos,
                                 const std::filesystem::path& carpeta) {
  return lanzar(programa.string(), argumentos, &carpeta, Busqueda::ruta_exacta);
}

Resultado<void> abrir_con_explorador(const std::string& que) {
  return lanzar(abridor, {que}, nullptr, Busqueda::en_path);
}

}  // namespace tovira::plataforma
