// The install step of the updater (the package replaces the program file),
// the restart, and the registered settings.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "actualizar/actualizador.h"
#include "comun/fichero.h"
#include "comun/texto.h"
#include "plataforma/procesos.h"

namespace tovira::actualizar {

namespace {

namespace fs = std::filesystem;

// The temporary name of a new program file beside `programa`:
// ".{programa}.nuevo-" and mkostemp's six characters.
std::string temporal_de(const std::string& programa, std::string_view sufijo) {
  return "." + programa + ".nuevo-" + std::string(sufijo);
}

// True when `nombre` is `comienzo` followed by exactly six of mkostemp's
// characters (letters and digits).
bool es_temporal(std::string_view nombre, std::string_view comienzo) {
  if (!nombre.starts_with(comienzo) || nombre.size() != comienzo.size() + 6) return false;
  for (const char c : nombre.substr(comienzo.size())) {
    if (!es_letra_ascii(c) && !es_digito(c)) return false;
  }
  return true;
}

// The settings start-up registered, for every command's updater.
struct AjustesRegistrados {
  std::mutex mutex;
  std::optional<Ajustes> ajustes;
};

AjustesRegistrados& registrados() {
  static AjustesRegistrados r;
  return r;
}

}  // namespace

Resultado<fs::path> instalar_programa(const fs::path& programa_pedido, std::string_view paquete) {
  fs::path programa = programa_pedido;
  if (programa.empty()) programa = TOVIRA_INTENTAR(plataforma::programa_en_marcha());
  auto no_se_puede = [&](const std::string& por_que) {
    return fallo(texto_no_se_puede("instalar", texto_de_ruta(programa), por_que));
  };
  if (paquete.empty()) return no_se_puede("el paquete está vacío");

  fs::path carpeta = programa.parent_path();
  if (carpeta.empty()) carpeta = ".";
  // The new file keeps the old one's permissions (set-id bits aside: they
  // never come with a download); a missing old file gets the usual 0755.
  mode_t modo = 0755;
  if (struct stat viejo {}; ::stat(programa.c_str(), &viejo) == 0) modo = viejo.st_mode & 0777;

  // mkostemp creates the file exclusively (O_EXCL) under a fresh name. The
  // lock held until the rename tells `quitar_temporales_viejos` in another
  // start that the file is still being written.
  std::string plantilla = (carpeta / temporal_de(programa.filename().string(), "XXXXXX")).string();
  Descriptor temporal(::mkostemp(plantilla.data(), O_CLOEXEC));
  if (temporal.get() < 0) return no_se_puede(texto_de_errno(errno));
  const fs::path ruta_temporal = plantilla;
  auto fracaso = [&](int e) {
    (void)temporal.cerrar();  // the write has failed already, and its file goes next
    ::unlink(ruta_temporal.c_str());
    return no_se_puede(texto_de_errno(e));
  };
  if (::flock(temporal.get(), LOCK_EX | LOCK_NB) != 0) return fracaso(errno);
  if (const auto f = escribir_todo(temporal.get(), paquete.data(), paquete.size())) return fracaso(f.error);
  // The mode before the flush, so that a power cut never leaves the new
  // program under its name without it.
  if (::fchmod(temporal.get(), modo) != 0) return fracaso(errno);
  if (::fsync(temporal.get()) != 0) return fracaso(errno);
  if (::rename(ruta_temporal.c_str(), programa.c_str()) != 0) return fracaso(errno);
  // Closed only now, so that the lock lasts until the rename; the data were
  // flushed before it, so a late close error changes nothing.
  (void)temporal.cerrar();
  // The rename is in place; making it durable is best effort, since a
  // failure here cannot be undone and the new program is already there.
  (void)asentar_carpeta(carpeta);
  return programa;
}

void quitar_temporales_viejos(const fs::path& programa_pedido) {
  fs::path programa = programa_pedido;
  if (programa.empty()) {
    auto en_marcha = plataforma::programa_en_marcha();
    if (!en_marcha) return;
    programa = std::move(*en_marcha);
  }
  const fs::path carpeta = programa.has_parent_path() ? programa.parent_path() : fs::path(".");
  const std::string comienzo = temporal_de(programa.filename().string(), "");
  const Descriptor fd(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return;
  // What a listing that stops early leaves is for the next start.
  ListaDeCarpeta lista(Apertura::de(::dup(fd.get())));
  std::vector<std::string> viejos;
  while (const dirent* e = lista.siguiente()) {
    if (es_temporal(e->d_name, comienzo)) viejos.emplace_back(e->d_name);
  }
  for (const std::string& nombre : viejos) {
    // Never through a link, never blocking on what is not a file; only a
    // regular file that no install holds locked is a leftover.
    const Descriptor f(::openat(fd.get(), nombre.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat datos {};
    if (f.get() < 0 || ::fstat(f.get(), &datos) != 0 || !S_ISREG(datos.st_mode)) continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The name must still be this very file when it goes.
    struct stat ahora {};
    if (::fstatat(fd.get(), nombre.c_str(), &ahora, AT_SYMLINK_NOFOLLOW) != 0 || ahora.st_ino != datos.st_ino ||
        ahora.st_dev != datos.st_dev) {
      continue;
    }
    ::unlinkat(fd.get(), nombre.c_str(), 0);
  }
}

std::string reiniciar_programa(const fs::path& programa, const std::vector<std::string>& argumentos) {
  // Descriptors opened without close-on-exec (the single-instance lock among
  // them, maybe) must not reach the new program.
  plataforma::cerrar_descriptores_al_ejecutar();
  std::vector<char*> argv;
  for (const std::string& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(programa.c_str()));
  argv.push_back(nullptr);
  ::execv(programa.c_str(), argv.data());
  return texto_no_se_puede("reiniciar", texto_de_ruta(programa), texto_de_errno(errno));
}

std::string Actualizador::reiniciar(const fs::path& programa) const {
  const std::vector<std::string> argumentos = plataforma::argumentos_en_marcha();
  if (ajustes_.reinicio) return ajustes_.reinicio(programa, argumentos);
  return reiniciar_programa(programa, argumentos);
}

void registrar(Ajustes ajustes) {
  std::lock_guard cierre(registrados().mutex);
  registrados().ajustes = std::move(ajustes);
}

Resultado<Actualizador> crear_registrado() {
  std::optional<Ajustes> ajustes;
  {
    std::lock_guard cierre(registrados().mutex);
    ajustes = registrados().ajustes;
  }
  if (!ajustes) return fallo("el actualizador no está registrado");
  return Actualizador::crear(std::move(*ajustes));
}

}  // namespace tovira::actualizar
