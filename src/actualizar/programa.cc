// The install step of the updater (the package replaces the program file),
// the restart, and the registered settings.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "actualizar/actualizador.h"
#include "comun/fichero.h"
#include "comun/fichero/ficha.h"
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

// The second name of the old program while a new one starts:
// ".{programa}.anterior".
std::string anterior_de(const std::string& programa) { return "." + programa + ".anterior"; }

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
  std::string recien_instalada;  // the restart's note, kept by recordar_reinicio
};

AjustesRegistrados& registrados() {
  static AjustesRegistrados r;
  return r;
}

}  // namespace

Resultado<ProgramaNuevo> ProgramaNuevo::preparar(const fs::path& programa_pedido) {
  ProgramaNuevo nuevo;
  nuevo.programa_ = programa_pedido;
  if (nuevo.programa_.empty()) nuevo.programa_ = TOVIRA_INTENTAR(plataforma::programa_en_marcha());
  nuevo.carpeta_ = nuevo.programa_.parent_path();
  if (nuevo.carpeta_.empty()) nuevo.carpeta_ = ".";
  Apertura carpeta = abrir_carpeta(nuevo.carpeta_, SiFalta::fallar);
  if (!carpeta) return nuevo.no_se_puede(carpeta.error());
  nuevo.en_carpeta_ = std::move(carpeta).tomar();
  // The new file keeps the old one's permissions (set-id bits aside: they
  // never come with a download); a missing old file gets the usual 0755.
  const std::string nombre = nuevo.programa_.filename().string();
  if (const Ficha viejo = ficha_en({nuevo.en_carpeta_.get(), nombre.c_str()}, SiEnlace::seguir)) {
    nuevo.modo_ = viejo.datos.st_mode & 0777;
  }

  // mkostemp creates the file exclusively (O_EXCL) under a fresh name; the
  // file layer has no fresh-name create of its own. The lock held until the
  // rename tells `quitar_temporales_viejos` in another start that the file is
  // still being written (the lock is on the file itself, not the file layer's
  // lock file of a place).
  std::string plantilla = (nuevo.carpeta_ / temporal_de(nombre, "XXXXXX")).string();
  nuevo.fd_ = Descriptor(::mkostemp(plantilla.data(), O_CLOEXEC));
  if (nuevo.fd_.get() < 0) return nuevo.no_se_puede(errno);
  nuevo.temporal_ = plantilla;
  if (::flock(nuevo.fd_.get(), LOCK_EX | LOCK_NB) != 0) return nuevo.no_se_puede(errno);
  return nuevo;
}

ProgramaNuevo::ProgramaNuevo(ProgramaNuevo&& otro) noexcept
    : programa_(std::move(otro.programa_)),
      carpeta_(std::move(otro.carpeta_)),
      en_carpeta_(std::move(otro.en_carpeta_)),
      temporal_(std::exchange(otro.temporal_, {})),
      fd_(std::move(otro.fd_)),
      modo_(otro.modo_),
      largo_(otro.largo_) {}

ProgramaNuevo::~ProgramaNuevo() {
  if (temporal_.empty()) return;
  // Not placed: the file goes while this process still holds it locked. One
  // that cannot go is a leftover for the next start's `quitar_temporales_viejos`.
  (void)borrar_entrada_en({en_carpeta_.get(), temporal_.filename().c_str()});
}

Fallo ProgramaNuevo::no_se_puede(int error) const {
  return fallo(texto_no_se_puede("instalar", texto_de_ruta(programa_), texto_de_errno(error)));
}

Resultado<void> ProgramaNuevo::anadir(std::string_view trozo) {
  if (const auto f = escribir_todo(fd_.get(), trozo.data(), trozo.size())) return no_se_puede(f.error);
  largo_ += trozo.size();
  return {};
}

Resultado<BytesDelPrograma> ProgramaNuevo::leer() const {
  BytesDelPrograma bytes;
  if (largo_ == 0) return bytes;
  // The one mapping of the program, owned by what it gives and checked here.
  void* p = ::mmap(nullptr, largo_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
  if (p == MAP_FAILED) return no_se_puede(errno);
  bytes.datos_ = p;
  bytes.largo_ = largo_;
  return bytes;
}

Resultado<Instalado> ProgramaNuevo::colocar() && {
  // The mode before the flush, so that a power cut never leaves the new
  // program under its name without it; it is the old program's, so not the
  // file layer's fixed modes.
  if (::fchmod(fd_.get(), modo_) != 0) return no_se_puede(errno);
  if (const auto f = asentar_abierto(fd_.get())) return no_se_puede(f.error);
  Instalado instalado{.programa = programa_, .anterior = {}};
  const int carpeta = en_carpeta_.get();
  const std::string nombre = programa_.filename().string();
  const std::string nombre_anterior = anterior_de(nombre);
  const std::string nombre_temporal = temporal_.filename().string();
  // The old program keeps a second name until the new one has started, so
  // a restart that fails can give it back. Where no link can be made (a
  // file system without them) the update goes on without that way back,
  // which is why a failed link is no failure here (and why this is not the
  // file layer's placement, whose link falls back to a copy).
  if (const auto f = borrar_entrada_en({carpeta, nombre_anterior.c_str()}); !f || f.error == ENOENT) {
    if (::linkat(carpeta, nombre.c_str(), carpeta, nombre_anterior.c_str(), 0) == 0) {
      instalado.anterior = carpeta_ / nombre_anterior;
    }
  }
  if (const auto f = renombrar_en({carpeta, nombre_temporal.c_str()}, {carpeta, nombre.c_str()})) {
    // The failed rename is what is told; a second name that stays goes at
    // the next start.
    if (!instalado.anterior.empty()) (void)borrar_entrada_en({carpeta, nombre_anterior.c_str()});
    return no_se_puede(f.error);
  }
  temporal_.clear();
  // Closed only now, so that the lock lasts until the rename; the data were
  // flushed before it, so a late close error changes nothing.
  (void)fd_.cerrar();
  // The rename is in place; making it durable is best effort, since a
  // failure here cannot be undone and the new program is already there.
  (void)asentar_abierto(carpeta);
  return instalado;
}

BytesDelPrograma::BytesDelPrograma(BytesDelPrograma&& otro) noexcept
    : datos_(std::exchange(otro.datos_, nullptr)), largo_(std::exchange(otro.largo_, 0)) {}

BytesDelPrograma::~BytesDelPrograma() {
  // It fails only for a range that is not a mapping, which this one is.
  if (datos_ != nullptr) (void)::munmap(datos_, largo_);
}

Resultado<Instalado> instalar_programa(const fs::path& programa, std::string_view paquete) {
  ProgramaNuevo nuevo = TOVIRA_INTENTAR(ProgramaNuevo::preparar(programa));
  if (paquete.empty()) {
    return fallo(texto_no_se_puede("instalar", texto_de_ruta(nuevo.programa()), "el paquete está vacío"));
  }
  TOVIRA_ASEGURAR(nuevo.anadir(paquete));
  return std::move(nuevo).colocar();
}

std::string volver_al_anterior(const Instalado& instalado) {
  if (instalado.anterior.empty()) return "";
  const Apertura carpeta = abrir_carpeta(instalado.anterior.parent_path(), SiFalta::fallar);
  if (!carpeta) return "";
  const std::string anterior = instalado.anterior.filename().string();
  const std::string programa = instalado.programa.filename().string();
  if (renombrar_en({carpeta.get(), anterior.c_str()}, {carpeta.get(), programa.c_str()})) return "";
  // Best effort as after an install: the old program is back under its name.
  (void)asentar_abierto(carpeta.get());
  return " (sigue la versión anterior)";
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
  const std::string anterior = anterior_de(programa.filename().string());
  // What a listing that stops early leaves is for the next start. The names
  // are all read before any goes, so the listing's own descriptor serves
  // the steps on them.
  ListaDeCarpeta lista(abrir_carpeta(carpeta, SiFalta::fallar));
  if (!lista) return;
  std::vector<std::string> viejos;
  while (const dirent* e = lista.siguiente()) {
    if (es_temporal(e->d_name, comienzo) || e->d_name == anterior) viejos.emplace_back(e->d_name);
  }
  for (const std::string& nombre : viejos) {
    const EnCarpeta en{lista.fd(), nombre.c_str()};
    // Never through a link, never blocking on what is not a file; only a
    // regular file that no install holds locked is a leftover.
    const Apertura f = abrir_en(en, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!f) continue;
    const Ficha datos = ficha_de(f.get());
    if (!datos.es_regular() || ::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The name must still be this very file when it goes; one that cannot
    // go is tried again at the next start.
    if (ficha_en(en).mismo_fichero(datos)) (void)borrar_entrada_en(en);
  }
}

std::string reiniciar_programa(const fs::path& programa, const std::vector<std::string>& argumentos,
                               std::string_view version) {
  // Descriptors opened without close-on-exec (the single-instance lock among
  // them, maybe) must not reach the new program.
  plataforma::cerrar_descriptores_al_ejecutar();
  std::vector<char*> argv;
  for (const std::string& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(programa.c_str()));
  argv.push_back(nullptr);
  // This environment, with the restart's note in place of any earlier one.
  std::string nota(variable_de_reinicio);
  nota += '=';
  const std::size_t largo_del_nombre = nota.size();
  nota.append(version);
  std::vector<char*> entorno;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, largo_del_nombre) != std::string_view(nota).substr(0, largo_del_nombre)) {
      entorno.push_back(*e);
    }
  }
  if (!version.empty()) entorno.push_back(const_cast<char*>(nota.c_str()));
  entorno.push_back(nullptr);
  ::execve(programa.c_str(), argv.data(), entorno.data());
  return texto_no_se_puede("reiniciar", texto_de_ruta(programa), texto_de_errno(errno));
}

std::string Actualizador::reiniciar(const Instalado& instalado) const {
  const std::vector<std::string> argumentos = plataforma::argumentos_en_marcha();
  std::string fallido = ajustes_.reinicio ? ajustes_.reinicio(instalado.programa, argumentos)
                                          : reiniciar_programa(instalado.programa, argumentos, instalado.version);
  if (fallido.empty()) return fallido;
  return fallido + volver_al_anterior(instalado);
}

void recordar_reinicio() {
  if (const char* valor = std::getenv(variable_de_reinicio)) {
    std::lock_guard cierre(registrados().mutex);
    registrados().recien_instalada = valor;
    (void)::unsetenv(variable_de_reinicio);  // fails only for a malformed name, which this is not
  }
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
    if (ajustes) ajustes->recien_instalada = registrados().recien_instalada;
  }
  if (!ajustes) return fallo("el actualizador no está registrado");
  return Actualizador::crear(std::move(*ajustes));
}

}  // namespace tovira::actualizar
