/*
 * Starts one child with a given argument list and whole environment, with standard input from
 * /dev/null and standard output and error truncated into files, then tracks it until it is reaped.
 * The constructor forks and the child execs; a close-on-exec pipe tells the parent whether exec
 * failed. mirar polls without blocking and keeps the ending, so the child is reaped once; esperar
 * repeats mirar until a deadline, and the destructor kills and reaps a child not yet seen ending.
 * ejecutar chains these and reads the output files once the Proceso is gone.
 */
#include "comun/ficheros_prueba.h"
#include "extremo/proceso.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tovira::prueba {

namespace {

namespace fs = std::filesystem;

// A descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  // The moved-from object is left with -1, so only one object ever closes the descriptor.
  Descriptor(Descriptor&& otro) noexcept : fd_(std::exchange(otro.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() { cerrar(); }
  int get() const { return fd_; }
  void cerrar() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads errno when called, so it must come straight after the failing call.
std::string error_del_sistema(const std::string& que) { return que + ": " + std::strerror(errno); }

Descriptor abrir(const fs::path& ruta, int modo) {
  // O_CLOEXEC keeps these files out of the exec'd program except through the dup2 copies onto 0, 1
  // and 2.
  Descriptor fd(::open(ruta.c_str(), modo | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw std::runtime_error(error_del_sistema("open " + ruta.string()));
  return fd;
}

// A program named without a folder is looked up in the test's own PATH.
std::string ruta_del_programa(const std::string& programa) {
  if (programa.find('/') != std::string::npos) return programa;
  const char* path = std::getenv("PATH");
  std::string carpetas = path ? path : "/usr/bin:/bin";
  std::size_t desde = 0;
  // With "/a:/b": "/a" is tried (hasta 2), then "/b" (hasta 5), then desde 6 ends the loop. An
  // empty entry, as in "/a::/b", yields a path relative to the current folder.
  while (desde <= carpetas.size()) {
    const std::size_t hasta = std::min(carpetas.find(':', desde), carpetas.size());
    const fs::path candidato = fs::path(carpetas.substr(desde, hasta - desde)) / programa;
    if (::access(candidato.c_str(), X_OK) == 0) return candidato.string();
    desde = hasta + 1;
  }
  // Also the system folders, which a plain user's PATH may lack (nginx lives in sbin).
  for (const char* carpeta : {"/usr/sbin", "/sbin"}) {
    const fs::path candidato = fs::path(carpeta) / programa;
    if (::access(candidato.c_str(), X_OK) == 0) return candidato.string();
  }
  throw std::runtime_error("no encuentro el programa " + programa);
}

// The pointers point into `textos`, which must outlive the result and not be resized; the trailing
// null ends the list for execve.
std::vector<char*> punteros(std::vector<std::string>& textos) {
  std::vector<char*> p;
  for (std::string& t : textos) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

Final de_estado(int estado) {
  if (WIFSIGNALED(estado)) return {true, WTERMSIG(estado)};
  return {false, WEXITSTATUS(estado)};
}

}  // namespace

Proceso::Proceso(const Lanzamiento& lanzamiento) {
  if (lanzamiento.argumentos.empty()) throw std::runtime_error("Proceso: sin programa");
  // Copied because execve needs non-const strings and argv[0] is replaced by the resolved path.
  std::vector<std::string> argumentos = lanzamiento.argumentos;
  argumentos[0] = ruta_del_programa(argumentos[0]);
  std::vector<std::string> entorno = lanzamiento.entorno;
  std::vector<char*> argv = punteros(argumentos);
  std::vector<char*> envp = punteros(entorno);

  Descriptor entrada = abrir("/dev/null", O_RDONLY);
  Descriptor salida = abrir(lanzamiento.salida, O_WRONLY | O_CREAT | O_TRUNC);
  Descriptor error = abrir(lanzamiento.error, O_WRONLY | O_CREAT | O_TRUNC);
  // The child writes errno here when exec fails; a successful exec closes it.
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) throw std::runtime_error(error_del_sistema("pipe2"));
  Descriptor leer_tubo(tubo[0]), escribir_tubo(tubo[1]);
  // Taken before fork so the child can tell whether this process died before PR_SET_PDEATHSIG took
  // effect.
  const pid_t padre = ::getpid();
  const bool terminar = lanzamiento.al_morir_el_padre == AlMorirElPadre::terminar;

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(error_del_sistema("fork"));
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    if (terminar && (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != padre)) ::_exit(126);
    // dup2 clears close-on-exec on 0, 1 and 2, so only these copies survive exec.
    if (::dup2(entrada.get(), 0) < 0 || ::dup2(salida.get(), 1) < 0 || ::dup2(error.get(), 2) < 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    const int fallo = errno;
    // Sends errno to the parent's read below; the exit code 127 alone would not say why.
    [[maybe_unused]] auto escrito = ::write(escribir_tubo.get(), &fallo, sizeof fallo);
    ::_exit(127);
  }
  pid_ = pid;
  (void)escribir_tubo.cerrar();  // the parent only ever reads this pipe: closing its write end is what matters
  int fallo = 0;
  ssize_t leido;
  do {
    // Returns 0 at end of file once exec succeeds and close-on-exec shuts the write end; it only
    // gets there because the parent's own write end is closed first.
    leido = ::read(leer_tubo.get(), &fallo, sizeof fallo);
  } while (leido < 0 && errno == EINTR);
  if (leido == static_cast<ssize_t>(sizeof fallo)) {
    // The child exits right after writing, so it is reaped before throwing.
    esperar(std::chrono::seconds(5));
    throw std::runtime_error("exec " + argumentos[0] + ": " + std::strerror(fallo));
  }
}

Proceso::~Proceso() {
  // A reaped child's pid may already belong to another process, so it is not signalled.
  if (final_ || pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int estado = 0;
  while (::waitpid(pid_, &estado, 0) < 0 && errno == EINTR) {
  }
}

std::optional<Final> Proceso::mirar() {
  if (final_) return final_;
  int estado = 0;
  const pid_t r = ::waitpid(pid_, &estado, WNOHANG);
  // 0 means still running; an error also leaves final_ empty.
  if (r == pid_) final_ = de_estado(estado);
  return final_;
}

std::optional<Final> Proceso::esperar(std::chrono::milliseconds plazo) {
  const auto fin = std::chrono::steady_clock::now() + plazo;
  while (!mirar()) {
    if (std::chrono::steady_clock::now() >= fin) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return final_;
}

void Proceso::senalar(int senal) {
  if (!mirar()) ::kill(pid_, senal);
}

Ejecucion ejecutar(const Lanzamiento& lanzamiento, std::chrono::milliseconds plazo) {
  Ejecucion e;
  {
    // The scope ends the Proceso, killing and reaping the child, before its files are read.
    Proceso p(lanzamiento);
    auto final = p.esperar(plazo);
    if (!final) {
      p.senalar(SIGKILL);
      final = p.esperar(std::chrono::seconds(10));
    }
    // A child still unreaped after the extra 10 s is reported as ended by SIGKILL.
    e.final = final.value_or(Final{true, SIGKILL});
  }
  e.salida = leer(lanzamiento.salida);
  e.error = leer(lanzamiento.error);
  return e;
}

std::vector<std::string> entorno_de_sanitizadores() {
  std::vector<std::string> entorno;
  for (const char* nombre : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* valor = std::getenv(nombre)) entorno.push_back(std::string(nombre) + "=" + valor);
  }
  return entorno;
}

std::string describir(const Final& final) {
  // {true, 9} gives "signal 9"; {false, 0} gives "exit 0".
  return (final.por_senal ? "signal " : "exit ") + std::to_string(final.codigo);
}

}  // namespace tovira::prueba
