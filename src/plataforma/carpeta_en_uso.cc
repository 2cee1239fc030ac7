// Whether some program runs from a folder, asked of the system's process
// table (/proc), since nothing here stops a running program's files from
// being deleted. A program counts by everything that ties it to files: the
// working folder of each of its threads, its executable, what it has mapped
// (libraries, data files) and what it has open. Where the system keeps those
// entries from this user (a program of another user, one that made itself
// non-dumpable), it counts by what the system still tells everyone: its
// command line, and the kernel's refusal to let anyone write a file that a
// process executes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/fichero.h"
#include "plataforma/detalle/carpeta_en_uso.h"
#include "plataforma/detalle/pesquisa.h"

namespace tovira::plataforma::detalle {

namespace {

namespace fs = std::filesystem;
using Tipo = Pesquisa::Tipo;

// The target of the link `nombre` in the open folder `carpeta`, without the
// mark of a deleted target, or the errno of the read: ENOENT for what a
// thread no longer has (it ended, or it is the main thread of a process that
// runs on in others), EACCES where the system keeps it from this user.
struct Enlace {
  std::string destino;
  int error = 0;
};
Enlace enlace_de(int carpeta, const char* nombre) {
  std::string destino(512, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(carpeta, nombre, destino.data(), destino.size());
    if (n < 0) return {{}, errno};
    if (static_cast<std::size_t>(n) < destino.size()) {
      destino.resize(sin_marca_de_borrado(std::string_view(destino.data(), static_cast<std::size_t>(n))).size());
      return {std::move(destino), 0};
    }
    destino.resize(destino.size() * 2);
  }
}

bool negado(int error) { return error == EACCES || error == EPERM; }

// The listing of the folder `nombre` below the open `carpeta`, or its errno
// as the listing's `error()`.
ListaDeCarpeta abrir_lista(int carpeta, const char* nombre) {
  return ListaDeCarpeta(abrir_subcarpeta(carpeta, nombre, SiFalta::fallar));
}

bool es_numero(const char* texto) {
  if (*texto == '\0') return false;
  for (; *texto != '\0'; ++texto) {
    if (*texto < '0' || *texto > '9') return false;
  }
  return true;
}

// The first mapped file of the open maps table `fd` that belongs to the
// folder. Each line is "address perms offset device inode path"; the fields
// before the path hold no "/", so the path starts at the first one. The
// segments of one file come one after another: each file is judged once.
std::optional<std::string> mapa_en(int fd, Pesquisa& pesquisa, std::string_view vista) {
  std::string anterior;
  return por_lineas(fd, '\n', SIZE_MAX, [&](std::string_view linea) -> std::optional<std::string> {
    const auto barra = linea.find('/');
    if (barra == std::string_view::npos) return std::nullopt;
    const std::string_view ruta = sin_marca_de_borrado(linea.substr(barra));
    if (ruta == anterior) return std::nullopt;
    anterior = ruta;
    if (pesquisa.abarca(ruta, Tipo::fichero, vista)) return std::string(ruta);
    return std::nullopt;
  });
}

// The first open file of the open "fd" folder `tabla` that belongs to the
// folder, the folder itself or one below it included (what is not a path, a
// socket or a pipe, is passed over). `error` gets the errno that kept the
// table from this user.
std::optional<std::string> abierto_en(ListaDeCarpeta& lista, Pesquisa& pesquisa, std::string_view vista, int& error) {
  if (!lista) {
    error = lista.error();
    return std::nullopt;
  }
  while (const dirent* e = lista.siguiente()) {
    const Enlace abierto = enlace_de(lista.fd(), e->d_name);
    if (negado(abierto.error)) {
      error = abierto.error;  // so is every other entry of the table
      return std::nullopt;
    }
    if (abierto.error == 0 && pesquisa.abarca(abierto.destino, Tipo::cualquiera, vista)) return abierto.destino;
  }
  return std::nullopt;
}

// Whether the threads `a` and `b` share one table of open files (they
// usually do); false when the system cannot say.
bool misma_tabla(pid_t a, pid_t b) {
#ifdef SYS_kcmp
  return ::syscall(SYS_kcmp, a, b, KCMP_FILES, 0, 0) == 0;
#else
  return false;
#endif
}

// What one process showed the search.
struct Lectura {
  std::optional<std::string> usada;  // what it uses that belongs to the folder
  bool negada = false;  // the system kept its entries from this user
  bool varios_hilos = false;  // or its main thread has ended
  bool sin_vista = false;  // the system did not say where it stands (see `vista_de`)
};

// Where a process stands: the identities of its root folder and of its set
// of mounts.
struct Vista {
  Identidad raiz;
  Identidad montajes;
};
std::optional<Vista> vista_en(int carpeta, const char* raiz, const char* montajes) {
  struct stat r {}, m {};
  if (::fstatat(carpeta, raiz, &r, 0) != 0 || ::fstatat(carpeta, montajes, &m, 0) != 0) return std::nullopt;
  return Vista{{r.st_dev, r.st_ino}, {m.st_dev, m.st_ino}};
}

// How the paths the process `pid` (its /proc folder open as `proceso`)
// gives are reached as it reaches them: as written, when it stands where
// this process does; else through the system's view of its root and its
// mounts, "/proc/<pid>/root" (a sandbox that mounts a build elsewhere in a
// namespace of its own, a program in a chroot).
// Nothing when the system does not say where it stands.
std::optional<std::string> vista_de(int proceso, pid_t pid, const Vista& propia) {
  const auto suya = vista_en(proceso, "root", "ns/mnt");
  if (!suya) return std::nullopt;
  if (suya->raiz == propia.raiz && suya->montajes == propia.montajes) return std::string();
  return "/proc/" + std::to_string(pid) + "/root";
}

// Reads a process thread by thread: each thread's working folder, the
// executable and the maps once (every thread shares them), and every
// distinct table of open files (threads usually share one).
class LectorDeProceso {
 public:
  LectorDeProceso(Pesquisa& pesquisa, std::vector<pid_t>& leidos, int proceso, pid_t pid, const Vista& propia)
      : pesquisa_(pesquisa), leidos_(leidos), proceso_(proceso), pid_(pid), propia_(propia) {}

  // Reads the thread `tid` whose /proc folder is open as `h`; false once the
  // process needs no more reading (a use found, or its entries kept from
  // this user: one rule keeps all of a thread's entries, and the threads of
  // a process share what decides it, their owner and whether they are
  // dumpable).
  bool leer_hilo(int h, pid_t tid) {
    const Enlace trabajo = enlace_de(h, "cwd");
    if (negado(trabajo.error)) {
      lectura.negada = true;
      return false;
    }
    terminado_ = trabajo.error == ENOENT;
    if (!vista_) {
      // Asked once the process shows its entries (one that does not, shows
      // neither this).
      std::optional<std::string> vista = vista_de(proceso_, pid_, propia_);
      // Where the system does not say, its paths are read as this process
      // reaches them, which may not be where it stands: the kernel's answer
      // for the folder's programs is then asked as for a process that
      // cannot be read.
      lectura.sin_vista = !vista;
      vista_ = std::move(vista).value_or(std::string());
    }
    if (trabajo.error == 0 && (pesquisa_.por_nombre(trabajo.destino) || pesquisa_.abarca_enlace(h, "cwd"))) {
      return usada(trabajo.destino);
    }
    if (!memoria_vista_) {
      const Enlace ejecutable = enlace_de(h, "exe");
      if (ejecutable.error == 0) {
        memoria_vista_ = true;
        if (pesquisa_.abarca(ejecutable.destino, Tipo::fichero, *vista_)) return usada(ejecutable.destino);
        leidos_.push_back(tid);
        const Descriptor mapas(::openat(h, "maps", O_RDONLY | O_CLOEXEC));
        if (mapas.get() >= 0) {
          if (auto mapeado = mapa_en(mapas.get(), pesquisa_, *vista_)) return usada(std::move(*mapeado));
        }
      }
    }
    for (const pid_t t : tablas_) {
      if (misma_tabla(t, tid)) return true;
    }
    ListaDeCarpeta abiertos = abrir_lista(h, "fd");
    int error = 0;
    if (auto abierto = abierto_en(abiertos, pesquisa_, *vista_, error)) return usada(std::move(*abierto));
    // The table of a main thread that has ended is kept from everyone but
    // root; the threads that run on show theirs.
    if (negado(error) && !terminado_) {
      lectura.negada = true;
      return false;
    }
    if (error == 0) tablas_.push_back(tid);
    return true;
  }
  // Whether the last thread read has ended.
  bool terminado() const { return terminado_; }

  Lectura lectura;

 private:
  bool usada(std::string ruta) {
    lectura.usada = std::move(ruta);
    return false;
  }

  Pesquisa& pesquisa_;
  std::vector<pid_t>& leidos_;
  int proceso_;
  pid_t pid_;
  const Vista& propia_;
  std::optional<std::string> vista_;  // see `vista_de`; asked once
  bool memoria_vista_ = false;
  bool terminado_ = false;
  std::vector<pid_t> tablas_;
};

// Reads the process `pid` whose /proc folder is open as `proceso`: its own
// entries, which are those of its main thread, then its other threads where
// it has any (the kernel counts them in the link count of its "task" folder:
// two and one per thread) or its main thread has ended (then its own entries
// are empty while the others run on). The threads whose executable was read
// go into `leidos`.
Lectura leer_proceso(int proceso, pid_t pid, Pesquisa& pesquisa, std::vector<pid_t>& leidos, const Vista& propia) {
  LectorDeProceso lector(pesquisa, leidos, proceso, pid, propia);
  if (!lector.leer_hilo(proceso, pid)) return lector.lectura;
  struct stat tareas {};
  const bool uno_solo = ::fstatat(proceso, "task", &tareas, 0) == 0 && tareas.st_nlink <= 3;
  lector.lectura.varios_hilos = !uno_solo || lector.terminado();
  if (!lector.lectura.varios_hilos) return lector.lectura;
  ListaDeCarpeta hilos = abrir_lista(proceso, "task");
  if (!hilos) return lector.lectura;  // it has ended meanwhile
  const std::string propio = std::to_string(pid);
  while (const dirent* e = hilos.siguiente()) {
    if (!es_numero(e->d_name) || e->d_name == propio) continue;
    const Apertura hilo = abrir_subcarpeta(hilos.fd(), e->d_name, SiFalta::fallar);
    if (hilo && !lector.leer_hilo(hilo.get(), static_cast<pid_t>(std::stol(e->d_name)))) break;
  }
  return lector.lectura;
}

// The first path that the command line of the process (or, once its main
// thread has ended, of a thread that runs on) names as a program or an
// argument, alone or after "=", and that belongs to the folder. The system
// shows every process's command line to every user.
std::optional<std::string> nombrada_en_su_linea(int proceso, bool varios_hilos, Pesquisa& pesquisa) {
  const auto mirar = [&](std::string_view argumento) -> std::optional<std::string> {
    for (std::string_view ruta : {argumento, argumento.substr(std::min(argumento.find('='), argumento.size()))}) {
      if (ruta.starts_with('=')) ruta.remove_prefix(1);
      if (ruta.starts_with('/') && pesquisa.abarca(ruta, Tipo::cualquiera)) return std::string(ruta);
    }
    return std::nullopt;
  };
  constexpr std::size_t tope = 1 << 20;
  const auto leer = [&](int carpeta, bool& vacia) -> std::optional<std::string> {
    const Descriptor linea(::openat(carpeta, "cmdline", O_RDONLY | O_CLOEXEC));
    if (linea.get() < 0) return std::nullopt;
    vacia = true;
    return por_lineas(linea.get(), '\0', tope, [&](std::string_view argumento) {
      vacia = vacia && argumento.empty();
      return mirar(argumento);
    });
  };
  bool vacia = false;
  if (auto nombrada = leer(proceso, vacia); nombrada || !vacia || !varios_hilos) return nombrada;
  ListaDeCarpeta lista_de_hilos = abrir_lista(proceso, "task");
  if (!lista_de_hilos) return std::nullopt;
  while (const dirent* e = lista_de_hilos.siguiente()) {
    if (!es_numero(e->d_name)) continue;
    const Apertura hilo = abrir_subcarpeta(lista_de_hilos.fd(), e->d_name, SiFalta::fallar);
    if (!hilo) continue;
    if (auto nombrada = leer(hilo.get(), vacia); nombrada || !vacia) return nombrada;
  }
  return std::nullopt;
}

// Whether some process, of any user, executes the regular file `ruta`: the
// kernel refuses to open such a file for writing (ETXTBSY) and changes
// nothing. Where it opens, it is closed unwritten: no truncation, no write,
// so neither its content nor its times change.
bool en_ejecucion(const std::string& ruta) {
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ETXTBSY;
}

// The executables that the threads `leidos` (and this process) run, as the
// system knows them.
Identidades ejecutables_de(const std::vector<pid_t>& leidos) {
  Identidades ejecutables;
  const auto anotar = [&](const std::string& enlace) {
    struct stat datos {};
    if (::stat(enlace.c_str(), &datos) == 0) ejecutables.insert({datos.st_dev, datos.st_ino});
  };
  anotar("/proc/self/exe");
  for (const pid_t tid : leidos) anotar("/proc/" + std::to_string(tid) + "/exe");
  return ejecutables;
}

// The first executable file below the folder that some process executes,
// unless it is the very file that a process already read (the threads
// `leidos`), or this one, runs under another name (the same file linked into
// another build): that process was judged by its entries.
std::optional<std::string> ejecutable_en_marcha(Pesquisa& pesquisa, const std::vector<pid_t>& leidos) {
  std::optional<Identidades> explicados;
  for (const Pesquisa::Ejecutable& ejecutable : pesquisa.ejecutables()) {
    if (!en_ejecucion(ejecutable.ruta)) continue;
    if (ejecutable.enlaces > 1) {
      if (!explicados) explicados = ejecutables_de(leidos);
      if (explicados->contains(ejecutable.identidad)) continue;
    }
    return ejecutable.ruta;
  }
  return std::nullopt;
}

// Whether some process may be missing from this process's table: /proc
// mounted to show each user only their own processes, or only processes at
// all ("hidepid", "subset=pid"), or this process in a PID namespace inside
// another one (its status then lists more than one pid). Those unseen
// processes are asked about as the unreadable ones are.
bool hay_procesos_ocultos() {
  // The kernel's first PID namespace has this fixed number; every other one
  // lies inside it.
  constexpr ino_t espacio_inicial = 0xEFFFFFFCU;
  struct stat espacio {};
  if (::stat("/proc/self/ns/pid", &espacio) != 0 || espacio.st_ino != espacio_inicial) return true;
  bool ocultos = false;
  // "22 28 0:21 / /proc rw,relatime - proc proc rw,hidepid=invisible": one
  // line per mount, the mount point fifth, the file system's own options
  // last. Any /proc mount that hides processes counts.
  const Descriptor montajes(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (montajes.get() < 0) return true;
  por_lineas(montajes.get(), '\n', std::size_t{16} << 20, [&](std::string_view linea) -> std::optional<std::string> {
    std::size_t desde = 0;
    for (int campo = 0; campo < 4 && desde != std::string_view::npos; ++campo) {
      desde = linea.find(' ', desde);
      if (desde != std::string_view::npos) ++desde;
    }
    if (desde == std::string_view::npos || !linea.substr(desde).starts_with("/proc ")) return std::nullopt;
    const auto guion = linea.find(" - ", desde);
    if (guion == std::string_view::npos || !linea.substr(guion).starts_with(" - proc ")) return std::nullopt;
    const std::string_view opciones = linea.substr(linea.rfind(' ') + 1);
    const auto oculta = opciones.find("hidepid=");
    const std::string_view valor = oculta == std::string_view::npos ? "0" : opciones.substr(oculta + 8);
    ocultos = ocultos || !(valor.starts_with("0") || valor.starts_with("off")) ||
              opciones.find("subset=pid") != std::string_view::npos;
    return std::nullopt;
  });
  return ocultos;
}

}  // namespace

std::string nombre_de_programa(pid_t pid) {
  std::string nombre;
  const Descriptor comm(::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
  if (comm.get() < 0) return nombre;
  char texto[64];
  const ssize_t n = ::read(comm.get(), texto, sizeof texto);
  if (n > 0) nombre.assign(texto, static_cast<std::size_t>(n));
  while (!nombre.empty() && nombre.back() == '\n') nombre.pop_back();
  return nombre;
}

std::optional<CarpetaEnUso> buscar_uso(const fs::path& carpeta, Ocultos ocultos) {
  const auto sin_saber = [&](int e) {
    return CarpetaEnUso{carpeta, "no se sabe qué programas están en marcha: " + texto_de_errno(e)};
  };
  const auto en_uso = [](std::string usada, pid_t pid = 0) {
    return CarpetaEnUso{fs::path(std::move(usada)), texto_de_errno(EBUSY), pid, pid > 0 ? nombre_de_programa(pid) : ""};
  };
  // An empty /proc (not mounted) would say "nothing runs": the table must at
  // least show this very process.
  if (const Enlace propio = enlace_de(AT_FDCWD, "/proc/self/cwd"); propio.error != 0) return sin_saber(propio.error);
  ListaDeCarpeta lista = abrir_lista(AT_FDCWD, "/proc");
  if (!lista) return sin_saber(lista.error());
  Pesquisa pesquisa(carpeta);
  const Vista propia = vista_en(AT_FDCWD, "/proc/self/root", "/proc/self/ns/mnt").value_or(Vista{});
  std::vector<pid_t> leidos;
  bool alguno_negado = ocultos == Ocultos::segun_el_sistema && hay_procesos_ocultos();
  const int tabla = lista.fd();
  const std::string propio = std::to_string(::getpid());
  while (const dirent* e = lista.siguiente()) {
    if (!es_numero(e->d_name) || e->d_name == propio) continue;
    const Apertura proceso = abrir_subcarpeta(tabla, e->d_name, SiFalta::fallar);
    if (!proceso) continue;  // it has ended meanwhile
    const auto pid = static_cast<pid_t>(std::stol(e->d_name));
    Lectura lectura = leer_proceso(proceso.get(), pid, pesquisa, leidos, propia);
    if (lectura.usada) return en_uso(std::move(*lectura.usada), pid);
    alguno_negado = alguno_negado || lectura.sin_vista;
    // A program that cannot be read is never taken to use nothing; a program
    // that only cannot be read (a key agent) is no sign either.
    if (lectura.negada) {
      alguno_negado = true;
      auto nombrada = nombrada_en_su_linea(proceso.get(), lectura.varios_hilos, pesquisa);
      if (nombrada) return en_uso(std::move(*nombrada), pid);
    }
  }
  // Every process read by its entries has been judged by them: only one
  // that could not be read, or that the table does not show, may run a
  // program of the folder unseen, so only then is the kernel asked (and
  // nothing is opened for writing otherwise).
  if (!alguno_negado) return std::nullopt;
  if (auto ejecutable = ejecutable_en_marcha(pesquisa, leidos)) return en_uso(std::move(*ejecutable));
  return std::nullopt;
}

}  // namespace tovira::plataforma::detalle
