// The install step of the updater (the package replaces the program file),
// the restart, and the registered settings.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "actualizar/actualizador.h"
#include "instalar/colocar.h"

namespace tovira::actualizar {

namespace {

namespace fs = std::filesystem;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { cerrar(); }
  int fd() const { return fd_; }
  // Closes now; false (errno set) when close reports a failure.
  bool cerrar() {
    if (fd_ < 0) return true;
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string causa() { return std::strerror(errno); }

// The running program's file. After its file was replaced the kernel adds
// " (deleted)" to the link; the path itself is what counts.
Resultado<fs::path> programa_en_marcha() {
  std::error_code error;
  std::string ruta = fs::read_symlink("/proc/self/exe", error).string();
  if (error) return fallo("no se encuentra el programa en marcha: " + error.message());
  constexpr std::string_view borrado = " (deleted)";
  if (ruta.ends_with(borrado)) ruta.resize(ruta.size() - borrado.size());
  return fs::path(ruta);
}

// The running program's own arguments, argv[0] included.
std::vector<std::string> argumentos_en_marcha() {
  std::ifstream entrada("/proc/self/cmdline", std::ios::binary);
  const std::string todo((std::istreambuf_iterator<char>(entrada)), std::istreambuf_iterator<char>());
  std::vector<std::string> argumentos;
  std::size_t inicio = 0;
  while (inicio < todo.size()) {
    std::size_t fin = todo.find('\0', inicio);
    if (fin == std::string::npos) fin = todo.size();
    argumentos.push_back(todo.substr(inicio, fin - inicio));
    inicio = fin + 1;
  }
  return argumentos;
}

bool escribir_todo(int fd, std::string_view datos) {
  while (!datos.empty()) {
    const ssize_t escritos = ::write(fd, datos.data(), datos.size());
    if (escritos < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    datos.remove_prefix(static_cast<std::size_t>(escritos));
  }
  return true;
}

struct Registro {
  std::mutex mutex;
  std::optional<Ajustes> ajustes;
};

Registro& registro() {
  static Registro r;
  return r;
}

}  // namespace

Resultado<fs::path> instalar_programa(const fs::path& programa_pedido, std::string_view paquete) {
  fs::path programa = programa_pedido;
  if (programa.empty()) {
    auto en_marcha = programa_en_marcha();
    if (!en_marcha) return fallo(std::move(en_marcha).error());
    programa = std::move(*en_marcha);
  }
  auto no_se_puede = [&](const std::string& por_que) {
    return fallo("no se puede instalar " + texto_de_ruta(programa) + ": " + por_que);
  };
  if (paquete.empty()) return no_se_puede("el paquete está vacío");

  fs::path carpeta = programa.parent_path();
  if (carpeta.empty()) carpeta = ".";
  std::string plantilla = (carpeta / ("." + programa.filename().string() + ".nuevo-XXXXXX")).string();
  Descriptor temporal(::mkostemp(plantilla.data(), O_CLOEXEC));
  if (temporal.fd() < 0) return no_se_puede(causa());
  const fs::path ruta_temporal = plantilla;
  auto fracaso = [&](const std::string& por_que) {
    temporal.cerrar();
    ::unlink(ruta_temporal.c_str());
    return no_se_puede(por_que);
  };

  if (!escribir_todo(temporal.fd(), paquete)) return fracaso(causa());
  if (::fsync(temporal.fd()) != 0) return fracaso(causa());
  if (::fchmod(temporal.fd(), 0755) != 0) return fracaso(causa());
  if (!temporal.cerrar()) return fracaso(causa());
  if (::rename(ruta_temporal.c_str(), programa.c_str()) != 0) return fracaso(causa());

  // The rename is in place; making it durable is best effort, since a
  // failure here cannot be undone and the new program is already there.
  Descriptor dir(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() >= 0) (void)::fsync(dir.fd());
  return programa;
}

std::string reiniciar_programa(const fs::path& programa, const std::vector<std::string>& argumentos) {
  // Descriptors opened without close-on-exec (the single-instance lock among
  // them, maybe) must not reach the new program.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const long maximo = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (maximo > 0 ? maximo : 1024); ++fd) {
      const int banderas = ::fcntl(fd, F_GETFD);
      if (banderas >= 0) (void)::fcntl(fd, F_SETFD, banderas | FD_CLOEXEC);
    }
  }
  std::vector<char*> argv;
  for (const std::string& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(programa.c_str()));
  argv.push_back(nullptr);
  ::execv(programa.c_str(), argv.data());
  return "no se puede reiniciar " + texto_de_ruta(programa) + ": " + causa();
}

std::string Actualizador::reiniciar(const fs::path& programa) const {
  const std::vector<std::string> argumentos = argumentos_en_marcha();
  if (ajustes_.reinicio) return ajustes_.reinicio(programa, argumentos);
  return reiniciar_programa(programa, argumentos);
}

void registrar(Ajustes ajustes) {
  std::lock_guard cierre(registro().mutex);
  registro().ajustes = std::move(ajustes);
}

Resultado<Actualizador> crear_registrado() {
  std::optional<Ajustes> ajustes;
  {
    std::lock_guard cierre(registro().mutex);
    ajustes = registro().ajustes;
  }
  if (!ajustes) return fallo("el actualizador no está registrado");
  return Actualizador::crear(std::move(*ajustes));
}

}  // namespace tovira::actualizar
