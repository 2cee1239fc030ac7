// A stand-in for a player's program in the running-game guard's tests:
//
//   programa_que_espera --marca FICHERO --hasta FICHERO [--nombre NOMBRE]
//       [--usuario UID] [--opaco] [--sin-hilo-principal] [--abrir FICHERO]
//
// --nombre: runs again as itself with NOMBRE as its program name (argv[0]),
//   so that its command line does not name the file it executes;
// --usuario: becomes that user (and group) from root;
// --opaco: makes itself non-dumpable (PR_SET_DUMPABLE 0), as anti-cheat and
//   set-id helpers do, so the system keeps its entries from its own user;
// --abrir: opens the file and keeps it open;
// --sin-hilo-principal: ends its main thread, another one running on.
// Once all that is done it creates the mark, then runs until the end file
// exists (two minutes at most, so that a broken test leaves nothing behind).
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comun/en_hijo.h"

namespace {

struct Opciones {
  const char* marca = nullptr;
  const char* hasta = nullptr;
  const char* nombre = nullptr;
  const char* abrir = nullptr;
  long usuario = -1;
  bool opaco = false;
  bool sin_hilo_principal = false;
};

[[noreturn]] void morir(const char* que) {
  std::fprintf(stderr, "programa_que_espera: %s: %s\n", que, std::strerror(errno));
  std::_Exit(3);
}

pid_t principal = 0;
const Opciones* opciones = nullptr;

void marcar() {
  const int fd = ::open(opciones->marca, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) morir(opciones->marca);
  ::close(fd);
}

[[noreturn]] void esperar_el_fin() {
  for (int vuelta = 0; vuelta < 12000 && ::access(opciones->hasta, F_OK) != 0; ++vuelta) ::usleep(10000);
  std::_Exit(0);
}

void* hilo_que_queda(void*) {
  // The mark comes once the system no longer shows the main thread's
  // working folder: it has ended.
  const std::string suya = "/proc/" + std::to_string(principal) + "/task/" + std::to_string(principal) + "/cwd";
  char destino[4096];
  while (::readlink(suya.c_str(), destino, sizeof destino) >= 0) ::usleep(1000);
  marcar();
  esperar_el_fin();
}

}  // namespace

int main(int argc, char** argv) {
  // Static: the thread that runs on reads them after the main thread, and its
  // stack frame, have gone.
  static Opciones o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* valor = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--opaco") o.opaco = true;
    else if (a == "--sin-hilo-principal") o.sin_hilo_principal = true;
    else if (a == "--marca" && valor) o.marca = argv[++i];
    else if (a == "--hasta" && valor) o.hasta = argv[++i];
    else if (a == "--nombre" && valor) o.nombre = argv[++i];
    else if (a == "--abrir" && valor) o.abrir = argv[++i];
    else if (a == "--usuario" && valor) o.usuario = std::strtol(argv[++i], nullptr, 10);
    else {
      std::fprintf(stderr, "programa_que_espera: argumento desconocido %s\n", argv[i]);
      return 2;
    }
  }
  if (o.marca == nullptr || o.hasta == nullptr) return 2;
  opciones = &o;
  if (o.nombre != nullptr && std::strcmp(argv[0], o.nombre) != 0) {
    std::vector<char*> otra(argv, argv + argc + 1);
    otra[0] = const_cast<char*>(o.nombre);
    ::execv("/proc/self/exe", otra.data());
    morir("execv");
  }
  if (o.usuario >= 0 && !tovira::prueba::ser_usuario(static_cast<uid_t>(o.usuario))) morir("setuid");
  // A change of user makes a process non-dumpable; a player's program is
  // dumpable unless it asks otherwise.
  if (::prctl(PR_SET_DUMPABLE, o.opaco ? 0 : 1) != 0) morir("prctl");
  if (o.abrir != nullptr && ::open(o.abrir, O_RDONLY | O_CLOEXEC) < 0) morir(o.abrir);
  if (o.sin_hilo_principal) {
    principal = ::getpid();
    pthread_t hilo;
    if (::pthread_create(&hilo, nullptr, hilo_que_queda, nullptr) != 0) morir("pthread_create");
    ::pthread_exit(nullptr);
  }
  marcar();
  esperar_el_fin();
}
