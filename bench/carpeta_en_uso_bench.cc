// The running-game guard's cost: one `carpeta_en_uso` of a game folder while
// many other processes run.
//
//   carpeta_en_uso_bench [--procesos N] [--ficheros M] [--rondas R]
//                        [--usuario UID] [--opacos] [--en CARPETA]
//
// Starts N processes (copies of this one that wait, in a folder of their
// own; with --opacos every other one non-dumpable, so its entries can only
// be judged by its command line), builds a game folder of M files in folders
// of 100 (ten of them executable, which the kernel's answer probes), and
// times R checks of that folder. With --usuario (run as root) the processes
// and the checks run as that user, as a player's do; root's own processes
// are then programs the player cannot read. Prints the fastest, the median
// and the slowest check, and how many processes the system listed.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "plataforma/procesos.h"

namespace {

namespace fs = std::filesystem;

struct Opciones {
  int procesos = 2000;
  int ficheros = 2000;
  int rondas = 20;
  long usuario = -1;
  bool opacos = false;
  std::string en;
};

bool ser(long usuario) {
  if (usuario < 0) return true;
  const auto id = static_cast<uid_t>(usuario);
  return ::setgroups(0, nullptr) == 0 && ::setgid(id) == 0 && ::setuid(id) == 0;
}

std::size_t procesos_listados() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string nombre = e.path().filename().string();
    n += !nombre.empty() && std::all_of(nombre.begin(), nombre.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  Opciones o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool con_valor = i + 1 < argc;
    if (a == "--procesos" && con_valor) o.procesos = std::atoi(argv[++i]);
    else if (a == "--ficheros" && con_valor) o.ficheros = std::atoi(argv[++i]);
    else if (a == "--rondas" && con_valor) o.rondas = std::max(1, std::atoi(argv[++i]));
    else if (a == "--usuario" && con_valor) o.usuario = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--opacos") o.opacos = true;
    else if (a == "--en" && con_valor) o.en = argv[++i];
    else {
      std::fprintf(stderr, "uso: %s [--procesos N] [--ficheros M] [--rondas R] [--usuario UID] [--opacos] [--en CARPETA]\n", argv[0]);
      return 2;
    }
  }
  std::string plantilla = (fs::temp_directory_path() / "tovira-bench-uso-XXXXXX").string();
  if (::mkdtemp(plantilla.data()) == nullptr) return 1;
  const fs::path base = plantilla;
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  const fs::path juego = (o.en.empty() ? base : fs::path(o.en)) / "juegos" / "uno";
  const fs::path fuera = base / "fuera";
  fs::create_directories(fuera);
  for (int i = 0; i < o.ficheros; ++i) {
    const fs::path carpeta = juego / "v1" / ("d" + std::to_string(i / 100));
    fs::create_directories(carpeta);
    const bool ejecutable = o.ficheros >= 10 && i % (o.ficheros / 10) == 0;
    const int fd = ::open((carpeta / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC,
                          ejecutable ? 0755 : 0644);
    if (fd >= 0) ::close(fd);
  }
  if (o.usuario >= 0) {
    if (::lchown(base.c_str(), static_cast<uid_t>(o.usuario), static_cast<gid_t>(o.usuario)) != 0) return 1;
    for (const fs::path& arbol : {base, juego.parent_path()}) {
      for (const auto& e : fs::recursive_directory_iterator(arbol)) {
        // A file system without owners (exFAT) keeps its mount's: nothing to change.
        (void)::lchown(e.path().c_str(), static_cast<uid_t>(o.usuario), static_cast<gid_t>(o.usuario));
      }
    }
  }

  std::vector<pid_t> hijos;
  for (int i = 0; i < o.procesos; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      break;
    }
    if (pid == 0) {
      if (!ser(o.usuario) || ::chdir(fuera.c_str()) != 0) ::_exit(1);
      ::prctl(PR_SET_DUMPABLE, o.opacos && i % 2 == 1 ? 0 : 1);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == 1) ::_exit(0);
      while (true) ::pause();
    }
    hijos.push_back(pid);
  }
  if (!ser(o.usuario)) {
    std::perror("setuid");
    return 1;
  }

  // Wall time, and the processor time of the check itself, which a machine
  // busy with other work does not inflate.
  const auto procesador = [] {
    timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  std::vector<double> tiempos;
  std::vector<double> de_procesador;
  bool libre = true;
  for (int r = 0; r < o.rondas; ++r) {
    const auto inicio = std::chrono::steady_clock::now();
    const double antes = procesador();
    libre = !tovira::plataforma::carpeta_en_uso(juego) && libre;
    de_procesador.push_back(procesador() - antes);
    tiempos.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio).count());
  }
  std::sort(tiempos.begin(), tiempos.end());
  std::sort(de_procesador.begin(), de_procesador.end());
  std::printf("%zu procesos en /proc (%zu de la prueba%s), carpeta de %d ficheros, %d rondas%s\n", procesos_listados(),
              hijos.size(), o.opacos ? ", la mitad no volcables" : "", o.ficheros, o.rondas,
              o.usuario >= 0 ? (", como el usuario " + std::to_string(o.usuario)).c_str() : "");
  std::printf("carpeta_en_uso: %.1f ms la más rápida, %.1f ms la mediana, %.1f ms la más lenta%s\n", tiempos.front(),
              tiempos[tiempos.size() / 2], tiempos.back(), libre ? "" : " (¡la halló en uso!)");
  std::printf("de procesador: %.1f ms la más rápida, %.1f ms la mediana\n", de_procesador.front(),
              de_procesador[de_procesador.size() / 2]);

  for (const pid_t pid : hijos) ::kill(pid, SIGKILL);
  for (const pid_t pid : hijos) ::waitpid(pid, nullptr, 0);
  std::error_code error;
  fs::remove_all(base, error);
  if (!o.en.empty()) fs::remove_all(juego.parent_path(), error);
  return libre ? 0 : 1;
}
