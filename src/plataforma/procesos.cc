#include "plataforma/procesos.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace tovira::plataforma {

namespace {

constexpr const char* abridor = "xdg-open";

enum class Busqueda { ruta_exacta, en_path };

std::string texto_de_error(int codigo) { return std::generic_category().message(codigo); }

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

class AccionesDeInicio {
 public:
  AccionesDeInicio() { error_ = ::posix_spawn_file_actions_init(&acciones_); }
  AccionesDeInicio(const AccionesDeInicio&) = delete;
  AccionesDeInicio& operator=(const AccionesDeInicio&) = delete;
  ~AccionesDeInicio() {
    if (error_ == 0) ::posix_spawn_file_actions_destroy(&acciones_);
  }
  int error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &acciones_; }

 private:
  posix_spawn_file_actions_t acciones_;
  int error_;
};

class AtributosDeInicio {
 public:
  AtributosDeInicio() { error_ = ::posix_spawnattr_init(&atributos_); }
  AtributosDeInicio(const AtributosDeInicio&) = delete;
  AtributosDeInicio& operator=(const AtributosDeInicio&) = delete;
  ~AtributosDeInicio() {
    if (error_ == 0) ::posix_spawnattr_destroy(&atributos_);
  }
  int error() const { return error_; }
  posix_spawnattr_t* get() { return &atributos_; }

 private:
  posix_spawnattr_t atributos_;
  int error_;
};

Resultado<void> lanzar(const std::string& programa, const std::vector<std::string>& argumentos,
                       const std::filesystem::path* carpeta, Busqueda busqueda) {
  std::vector<char*> argv;
  argv.reserve(argumentos.size() + 2);
  argv.push_back(const_cast<char*>(programa.c_str()));
  for (const auto& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  AccionesDeInicio acciones;
  if (acciones.error() != 0) return fallo(texto_de_error(acciones.error()));
  if (carpeta != nullptr) {
    if (int e = ::posix_spawn_file_actions_addchdir_np(acciones.get(), carpeta->c_str()); e != 0) {
      return fallo(texto_de_error(e));
    }
  }
  // The child gets the standard handles only: descriptors the launcher holds
  // (connections, the single-instance lock, pipes of the window shell) must
  // not outlive it inside a game.
  if (int e = ::posix_spawn_file_actions_addclosefrom_np(acciones.get(), 3); e != 0) {
    return fallo(texto_de_error(e));
  }

  // A fresh signal state: a blocked mask or an ignored SIGPIPE of the calling
  // thread would otherwise be inherited across exec.
  AtributosDeInicio atributos;
  if (atributos.error() != 0) return fallo(texto_de_error(atributos.error()));
  sigset_t ninguna, todas;
  sigemptyset(&ninguna);
  sigfillset(&todas);
  if (int e = ::posix_spawnattr_setsigmask(atributos.get(), &ninguna); e != 0) return fallo(texto_de_error(e));
  if (int e = ::posix_spawnattr_setsigdefault(atributos.get(), &todas); e != 0) return fallo(texto_de_error(e));
  if (int e = ::posix_spawnattr_setflags(atributos.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF); e != 0) {
    return fallo(texto_de_error(e));
  }

  pid_t pid = 0;
  const int e = busqueda == Busqueda::en_path
                    ? ::posix_spawnp(&pid, programa.c_str(), acciones.get(), atributos.get(), argv.data(), environ)
                    : ::posix_spawn(&pid, programa.c_str(), acciones.get(), atributos.get(), argv.data(), environ);
  if (e != 0) return fallo(texto_de_error(e));
  cosechar(pid);
  return {};
}

}  // namespace

Resultado<void> iniciar_programa(const std::filesystem::path& programa, const std::vector<std::string>& argumentos,
                                 const std::filesystem::path& carpeta) {
  // The child changes to `carpeta` before it loads the program, so a relative
  // path (a relative games root) is made absolute first.
  std::error_code error;
  std::filesystem::path absoluto = std::filesystem::absolute(programa, error);
  if (error) return fallo(error.message());
  return lanzar(absoluto.string(), argumentos, &carpeta, Busqueda::ruta_exacta);
}

Resultado<void> hacer_ejecutable(const std::filesystem::path& programa) {
  struct stat datos {};
  if (::stat(programa.c_str(), &datos) != 0) return fallo(std::generic_category().message(errno));
  const mode_t modo = datos.st_mode & 07777;
  const mode_t ejecutable = modo | ((modo & 0444) >> 2);
  if (ejecutable != modo && ::chmod(programa.c_str(), ejecutable) != 0) {
    return fallo(std::generic_category().message(errno));
  }
  return {};
}

Resultado<void> abrir_con_explorador(const std::string& que) {
  return lanzar(abridor, {que}, nullptr, Busqueda::en_path);
}

}  // namespace tovira::plataforma
