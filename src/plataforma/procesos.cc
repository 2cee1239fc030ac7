#include "plataforma/procesos.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <system_error>
#include <thread>

#include "comun/fichero.h"
#include "plataforma/detalle/carpeta_en_uso.h"
#include "plataforma/detalle/pesquisa.h"

extern char** environ;

namespace tovira::plataforma {

namespace {

constexpr const char* abridor = "xdg-open";

enum class Busqueda { ruta_exacta, en_path };


namespace fs = std::filesystem;

// True when one of the two folders (in `forma_comparable`) is the other or
// inside it. A trailing separator adds an empty last element, which does not
// count.
bool relacionadas(const fs::path& a, const fs::path& b) {
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    if (i->empty() || j->empty()) break;
    if (*i != *j) return false;
  }
  return true;
}

// The folders held, each under a number of its own. The registry is never
// destroyed: a reaping thread may still end after the program's static
// objects are gone.
class Reservas {
 public:
  static Reservas& las() {
    static Reservas* const reservas = new Reservas;
    return *reservas;
  }

  // Runs `iniciar` (which gives 0 or an errno) unless `carpeta` is related to
  // a held folder. The start happens under the lock, and the child has its
  // working folder before `iniciar` returns, so a hold taken after it sees
  // the new program in the system's table.
  template <class Iniciar>
  Resultado<void> iniciar_en(const fs::path& carpeta, Iniciar&& iniciar) {
    const fs::path comparable = detalle::forma_comparable(carpeta);
    std::lock_guard cerrojo(mutex_);
    for (const auto& [numero, retenida] : reservas_) {
      if (relacionadas(comparable, retenida)) return fallo(texto_de_errno(EBUSY));
    }
    if (int e = iniciar(); e != 0) return fallo(texto_de_errno(e));
    return {};
  }

  // The system's answer for `carpeta`, given while no start of this process
  // runs: a start could otherwise slip in between, or meet an executable
  // that the check holds open for a moment.
  std::optional<CarpetaEnUso> mirar(const fs::path& carpeta) {
    std::lock_guard cerrojo(mutex_);
    return detalle::buscar_uso(carpeta);
  }

  // The number of the new hold, or 0 and what is in the way.
  std::uint64_t reservar(const fs::path& carpeta, std::optional<CarpetaEnUso>& en_uso) {
    fs::path comparable = detalle::forma_comparable(carpeta);
    std::lock_guard cerrojo(mutex_);
    en_uso = detalle::buscar_uso(carpeta);
    if (en_uso) return 0;
    const std::uint64_t numero = siguiente_++;
    reservas_.emplace(numero, std::move(comparable));
    return numero;
  }

  void soltar(std::uint64_t numero) {
    std::lock_guard cerrojo(mutex_);
    reservas_.erase(numero);
  }

 private:
  std::mutex mutex_;
  std::uint64_t siguiente_ = 1;
  std::map<std::uint64_t, fs::path> reservas_;
};

// Waits for `pid` on a thread of its own, so the child never stays a zombie
// and the caller never waits. Without a thread the child is reaped by
// whoever inherits it when this process ends.
void cosechar(pid_t pid) {
  try {
    std::thread([pid] {
      int estado = 0;
      while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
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
  if (acciones.error() != 0) return fallo(texto_de_errno(acciones.error()));
  if (carpeta != nullptr) {
    if (int e = ::posix_spawn_file_actions_addchdir_np(acciones.get(), carpeta->c_str()); e != 0) {
      return fallo(texto_de_errno(e));
    }
  }
  // The child gets the standard handles only: descriptors the launcher holds
  // (connections, the single-instance lock, pipes of the window shell) must
  // not outlive it inside a game.
  if (int e = ::posix_spawn_file_actions_addclosefrom_np(acciones.get(), 3); e != 0) {
    return fallo(texto_de_errno(e));
  }

  // A fresh signal state: a blocked mask or an ignored SIGPIPE of the calling
  // thread would otherwise be inherited across exec.
  AtributosDeInicio atributos;
  if (atributos.error() != 0) return fallo(texto_de_errno(atributos.error()));
  sigset_t ninguna, todas;
  sigemptyset(&ninguna);
  sigfillset(&todas);
  if (int e = ::posix_spawnattr_setsigmask(atributos.get(), &ninguna); e != 0) return fallo(texto_de_errno(e));
  if (int e = ::posix_spawnattr_setsigdefault(atributos.get(), &todas); e != 0) return fallo(texto_de_errno(e));
  if (int e = ::posix_spawnattr_setflags(atributos.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF); e != 0) {
    return fallo(texto_de_errno(e));
  }

  pid_t pid = 0;
  auto iniciar = [&] {
    return busqueda == Busqueda::en_path
               ? ::posix_spawnp(&pid, programa.c_str(), acciones.get(), atributos.get(), argv.data(), environ)
               : ::posix_spawn(&pid, programa.c_str(), acciones.get(), atributos.get(), argv.data(), environ);
  };
  // Only a program given a working folder is a game: the opener is never
  // held back.
  if (carpeta != nullptr) {
    TOVIRA_ASEGURAR(Reservas::las().iniciar_en(*carpeta, iniciar));
  } else if (int e = iniciar(); e != 0) {
    return fallo(texto_de_errno(e));
  }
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

std::optional<CarpetaEnUso> carpeta_en_uso(const fs::path& carpeta) { return Reservas::las().mirar(carpeta); }

std::optional<CarpetaEnUso> ReservaDeCarpeta::tomar(const fs::path& carpeta) {
  soltar();
  std::optional<CarpetaEnUso> en_uso;
  numero_ = Reservas::las().reservar(carpeta, en_uso);
  return en_uso;
}

void ReservaDeCarpeta::soltar() noexcept {
  if (numero_ != 0) Reservas::las().soltar(std::exchange(numero_, 0));
}

Resultado<void> abrir_con_explorador(const std::string& que) {
  return lanzar(abridor, {que}, nullptr, Busqueda::en_path);
}

Resultado<fs::path> programa_en_marcha() {
  std::error_code error;
  const fs::path ruta = fs::read_symlink("/proc/self/exe", error);
  if (error) return fallo("no se encuentra el programa en marcha: " + error.message());
  return fs::path(detalle::sin_marca_de_borrado(ruta.native()));
}

std::vector<std::string> argumentos_en_marcha() {
  std::vector<std::string> argumentos;
  const Descriptor linea(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (linea.get() < 0) return argumentos;
  detalle::por_lineas(linea.get(), '\0', SIZE_MAX, [&](std::string_view argumento) {
    argumentos.emplace_back(argumento);
    return std::optional<std::string>();  // every one of them
  });
  return argumentos;
}

void cerrar_descriptores_al_ejecutar() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC: one descriptor at a time.
  const long maximo = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (maximo > 0 ? maximo : 1024); ++fd) {
    const int banderas = ::fcntl(fd, F_GETFD);
    if (banderas >= 0) (void)::fcntl(fd, F_SETFD, banderas | FD_CLOEXEC);
  }
}

std::optional<DuenoDeCerrojo> dueno_de_cerrojo(int fd) {
  struct stat datos {};
  if (::fstat(fd, &datos) != 0) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", one line per lock; a
  // waiter's line has "->" after the number.
  char clave[64];
  std::snprintf(clave, sizeof clave, " %02x:%02x:%llu ", ::major(datos.st_dev), ::minor(datos.st_dev),
                static_cast<unsigned long long>(datos.st_ino));
  const Descriptor tabla(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (tabla.get() < 0) return std::nullopt;
  std::optional<DuenoDeCerrojo> dueno;
  detalle::por_lineas(tabla.get(), '\n', std::size_t{16} << 20, [&](std::string_view linea) -> std::optional<std::string> {
    const auto donde = linea.find(clave);
    if (donde == std::string_view::npos || linea.find("->") != std::string_view::npos) return std::nullopt;
    std::string_view antes = linea.substr(0, donde);
    const auto espacio = antes.rfind(' ');
    if (espacio == std::string_view::npos) return std::nullopt;
    long pid = 0;
    const std::string_view cifras = antes.substr(espacio + 1);
    const auto [fin, error] = std::from_chars(cifras.data(), cifras.data() + cifras.size(), pid);
    if (error != std::errc() || fin != cifras.data() + cifras.size() || pid <= 0) return std::nullopt;
    dueno = DuenoDeCerrojo{static_cast<pid_t>(pid), {}};
    return std::string();  // the first holder
  });
  if (!dueno) return std::nullopt;
  dueno->programa = detalle::nombre_de_programa(dueno->pid);
  return dueno;
}

std::string texto_ocupado(int cerrojo) {
  std::string texto = "ya se está instalando algo";
  if (cerrojo < 0) return texto;
  if (const auto dueno = dueno_de_cerrojo(cerrojo); dueno && dueno->pid != ::getpid()) {
    texto += " (otro lanzador, proceso " + std::to_string(dueno->pid) + ")";
  }
  return texto;
}

std::string quien_la_usa(const CarpetaEnUso& en_uso) {
  if (en_uso.pid <= 0) return {};
  return " (en uso por «" + (en_uso.programa.empty() ? std::string("?") : en_uso.programa) + "», proceso " +
         std::to_string(en_uso.pid) + ")";
}

Resultado<Descriptor> tomar_cerrojo_compartido(const std::filesystem::path& carpeta, const char* nombre,
                                               SiFalta si_falta) {
  const Apertura abierta = abrir_carpeta(carpeta, si_falta);
  if (!abierta) return Descriptor();
  Apertura cerrojo = tomar_cerrojo_en(abierta.get(), nombre);
  if (cerrojo) return std::move(cerrojo).tomar();
  if (cerrojo.error() != EWOULDBLOCK) return Descriptor();
  // Who holds it, where the system says: another copy of the launcher (a
  // console run, another account's window) rather than this one.
  const Apertura visto = abrir_en({abierta.get(), nombre}, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  return fallo(texto_ocupado(visto.get()));
}

}  // namespace tovira::plataforma
