/*
 * Prepares and runs the rows of the planting test. SetUp publishes every build once and keeps its
 * index, its file contents and its version document, then starts the host. servir swaps which
 * build's document the host serves. probar installs build 3 first when a row starts from it, then
 * plants, runs the program and checks its exit, its text, the installed files and the folder
 * outside the root. A Lugar holds pointers into the fixture's maps, so it is valid only while the
 * fixture lives. Helpers plant links, FIFOs, hard links and deep trees, and snapshot a folder for
 * comparison.
 */
#include "extremo/plantados.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "documentos/fichero_local.h"
#include "documentos/rutas.h"
#include "instalar/descarga.h"
#include "publicar/publicacion.h"

namespace tovira::prueba {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every build holds the same four files; some codes add files. Only the executable's text changes
// with the code, so build 4 shares datos/x, datos/y and leeme.txt with build 3.
std::map<std::string, std::string> build(std::uint64_t codigo) {
  std::map<std::string, std::string> ficheros{
      // The same length in both builds: a leftover executable of the other
      // build has the right size and the wrong bytes.
      {"selmora.sh", "#!/bin/sh\necho Selmora " + std::to_string(codigo) + "\n"},
      {"datos/x", datos_de_relleno(5000, 31)},
      {"datos/y", datos_de_relleno(3000, 32)},
      {"leeme.txt", "léeme, tres o cuatro\n"},
  };
  // Build 4's datos/z is the only file build 3 lacks, so an update that copies from build 3
  // fetches only it and the changed executable.
  if (codigo == version_nueva) ficheros["datos/z"] = datos_de_relleno(4000, 43);
  // The largest file, fetched first: its spelling names the folder there.
  if (codigo == version_con_dos_grafias) ficheros["Datos/w"] = datos_de_relleno(6000, 44);
  if (codigo == version_con_sigmas) {
    ficheros["ΗΧΟΣ/y"] = datos_de_relleno(6000, 45);
    ficheros["ηχοσ/x"] = datos_de_relleno(2000, 46);
    ficheros["ǆ/w"] = datos_de_relleno(1000, 47);
  }
  // A file named "datos/Lista" and a folder written "datos/lista" in the index: they differ only
  // by case.
  if (codigo == version_con_fichero_y_carpeta) {
    ficheros["datos/Lista"] = "una lista\n";
    ficheros["datos/listb/x"] = datos_de_relleno(1000, 48);  // "datos/lista/x" in the published index
  }
  return ficheros;
}

// Every entry below `carpeta` as "path: what it is", links not followed:
// permission bits, type and the size and digest or the link's target.
std::map<std::string, std::string> retrato(const fs::path& carpeta) {
  // Keyed by the generic relative path, so two snapshots compare entry by entry with ==.
  std::map<std::string, std::string> lista;
  std::error_code error;
  // The walk stops at its first error, which the expectation after the loop reports.
  for (auto it = fs::recursive_directory_iterator(carpeta, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat datos {};
    // An entry that vanished between listing and lstat is skipped.
    if (::lstat(it->path().c_str(), &datos) != 0) continue;
    std::ostringstream que;
    // The mode bits, set-user-id and sticky included, go in octal; a line reads like "644 fichero
    // 5000 <16 hex digits>".
    que << std::oct << (datos.st_mode & 07777) << " ";
    if (S_ISREG(datos.st_mode)) {
      Sha256 sha;
      sha.anadir(leer(it->path()));
      // The size and the first 16 hex digits of the SHA-256 of the bytes read stand for the
      // contents.
      que << "fichero " << datos.st_size << " " << a_hex(sha.terminar()).substr(0, 16);
    }
    else if (S_ISDIR(datos.st_mode)) que << "carpeta";
    else if (S_ISLNK(datos.st_mode)) que << "enlace " << fs::read_symlink(it->path(), error).string();
    else que << "otro " << std::hex << (datos.st_mode & S_IFMT);
    lista[fs::relative(it->path(), carpeta).generic_string()] = que.str();
  }
  EXPECT_FALSE(error) << carpeta << ": " << error.message();
  return lista;
}

// Whether files below `carpeta` keep the modes given to them (exFAT gives
// every file one of its own).
bool guarda_modos(const fs::path& carpeta) {
  // A probe file in the folder itself gets mode 0600 and is read back; a file system that imposes
  // its own modes returns something else.
  const fs::path prueba = carpeta / ".modo";
  escribir(prueba, "");
  struct stat datos {};
  const bool guarda = ::chmod(prueba.c_str(), 0600) == 0 && ::stat(prueba.c_str(), &datos) == 0 &&
                      (datos.st_mode & 07777) == 0600;
  // Removed before comprobar_sin_enlaces walks the folder, so the probe is never checked.
  fs::remove(prueba);
  return guarda;
}

// Every entry of the game folder is a folder or a regular file itself, and
// every file has the program's own mode, 0755 for the executable
// `ejecutable` and 0644 for the rest.
void comprobar_sin_enlaces(const fs::path& juego, const std::string& ejecutable) {
  // When modes are not kept, only the mode expectation is dropped; the check for links and special
  // files still runs.
  const bool modos = guarda_modos(juego);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(juego, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat datos {};
    // An assertion here returns from this function alone; the caller's HasFatalFailure sees it.
    ASSERT_EQ(::lstat(it->path().c_str(), &datos), 0) << it->path();
    EXPECT_TRUE(S_ISREG(datos.st_mode) || S_ISDIR(datos.st_mode))
        << it->path() << " is a link or a special file (" << std::oct << datos.st_mode << ")";
    if (!S_ISREG(datos.st_mode)) continue;
    // Only the file name is compared, so a file with the executable's name in any subfolder is
    // expected at 0755.
    const mode_t esperado = it->path().filename() == ejecutable ? 0755 : 0644;
    if (modos) {
      EXPECT_EQ(datos.st_mode & 07777, esperado) << it->path() << std::oct << " mode " << (datos.st_mode & 07777);
    }
  }
  EXPECT_FALSE(error) << juego << ": " << error.message();
}

void preparar_fuera(const Lugar& l) {
  // Each file of build 3 gets, by its name alone, a sibling in fuera with inverted bytes:
  // "datos/x" becomes fuera/x, of the same size.
  for (const auto& [ruta, bytes] : l.contenidos->at(version_vieja)) {
    escribir_fichero(l.fuera / fs::path(ruta).filename(), otros_bytes(bytes));
  }
  escribir_fichero(l.fuera / "bueno.sh", l.contenido(version_vieja, "selmora.sh"));
  escribir_fichero(l.fuera / "mio.txt", "del jugador\n");
  fs::create_directories(l.fuera / "vacia");
  // Right copies of build 3's x and y sit in jugador, so a link to that folder looks like a whole
  // data folder.
  for (const std::string ruta : {"datos/x", "datos/y"}) {
    escribir_fichero(l.fuera / "jugador" / fs::path(ruta).filename(), l.contenido(version_vieja, ruta));
  }
  escribir_fichero(l.fuera / "jugador" / "mio.txt", "también del jugador\n");
}

}  // namespace

fs::path Lugar::parciales(std::uint64_t codigo) const { return trabajo(codigo) / carpeta_de_parciales; }

fs::path Lugar::parcial(std::uint64_t codigo, const std::string& ruta) const {
  // Partial files are named by their object's SHA-256, e.g.
  // raiz/selmora/v3.parcial/<carpeta_de_parciales>/<digest of datos/x>.
  return parciales(codigo) / fichero(codigo, ruta).sha256;
}

const Fichero& Lugar::fichero(std::uint64_t codigo, const std::string& ruta) const {
  // A linear search; a path missing from the index throws, which ends the test with an exception.
  for (const Fichero& f : indices->at(codigo).ficheros) {
    if (f.ruta == ruta) return f;
  }
  throw std::runtime_error("no hay " + ruta + " en la " + std::to_string(codigo));
}

const std::string& Lugar::contenido(std::uint64_t codigo, const std::string& ruta) const {
  // at throws std::out_of_range for an unknown code or path.
  return contenidos->at(codigo).at(ruta);
}

void escribir_fichero(const fs::path& ruta, const std::string& bytes) {
  escribir(ruta, bytes);
  // The mode is set after writing, so it is 0644 whatever the umask; a failure here is fatal only
  // within this function.
  ASSERT_EQ(::chmod(ruta.c_str(), 0644), 0) << ruta;
}

void enlazar(const fs::path& ruta, const fs::path& destino) {
  fs::create_directories(ruta.parent_path());
  std::error_code error;
  // Whatever stands there (file, folder or link) is removed first so symlink does not fail with
  // EEXIST; a missing path is not an error.
  fs::remove_all(ruta, error);
  ASSERT_EQ(::symlink(destino.c_str(), ruta.c_str()), 0) << ruta << ": " << std::strerror(errno);
}

void comprobar_un_nombre(const Lugar& l, const std::vector<std::string>&) {
  for (const auto& e : fs::recursive_directory_iterator(l.juego)) {
    // symlink_status does not follow links, so only regular files in the game folder are counted;
    // a link count of 1 means no other name exists.
    if (fs::is_regular_file(e.symlink_status())) {
      EXPECT_EQ(fs::hard_link_count(e.path()), 1u) << e.path() << " has another name, outside the game";
    }
  }
}

void hacer_arbol_hondo(const fs::path& ruta, int honda) {
  fs::create_directories(ruta);
  // Each level is opened from the one above with openat, so no call gets a path longer than one
  // component, and at most two descriptors are open at once.
  int actual = ::open(ruta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(actual, 0) << ruta;
  for (int i = 0; i < honda; ++i) {
    ASSERT_EQ(::mkdirat(actual, "d", 0755), 0) << std::strerror(errno);
    const int dentro = ::openat(actual, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(actual);
    actual = dentro;
    ASSERT_GE(actual, 0) << std::strerror(errno);
  }
  // A file at the bottom keeps the deepest folder from being empty.
  const int f = ::openat(actual, "basura", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(f, 0);
  if (f >= 0) ::close(f);
  ::close(actual);
}

void hacer_tuberia(const fs::path& ruta) {
  fs::create_directories(ruta.parent_path());
  std::error_code error;
  fs::remove_all(ruta, error);
  // Cleared first, like enlazar, so mkfifo does not meet an existing name.
  ASSERT_EQ(::mkfifo(ruta.c_str(), 0644), 0) << ruta << ": " << std::strerror(errno);
}

std::string otros_bytes(const std::string& bytes) {
  std::string otros = bytes;
  // ~c never equals c, so every byte differs while the length stays; 'a' (0x61) becomes 0x9E.
  for (char& c : otros) c = static_cast<char>(~c);
  return otros;
}

// Each build is written to its own source folder carpeta()/juegoN and published under the same id,
// so all share one host layout.
void Plantados::SetUp() {
  for (const std::uint64_t codigo :
       {version_vieja, version_nueva, version_con_dos_grafias, version_con_sigmas, version_con_fichero_y_carpeta}) {
    const fs::path origen = carpeta() / ("juego" + std::to_string(codigo));
    for (const auto& [ruta, bytes] : build(codigo)) escribir_fichero(origen / ruta, bytes);
    publicar::Publicacion p;
    p.carpeta = origen;
    p.raiz = web();
    p.id = "selmora";
    p.nombre = nombre;
    p.codigo = codigo;
    p.version = "1.0." + std::to_string(codigo);
    p.ejecutable = "selmora.sh";
    p.colocacion = publicar::Colocacion::copiar;
    auto hecho = publicar::publicar(p);
    ASSERT_TRUE(hecho) << hecho.error();
    indices_[codigo] = hecho->indice;
    contenidos_[codigo] = build(codigo);
    if (codigo == version_con_fichero_y_carpeta) {
      // The publisher refuses such a build; a host may still serve one.
      std::string texto = leer(hecho->ruta_indice);
      const auto donde = texto.find("datos/listb/x");
      ASSERT_NE(donde, std::string::npos);
      // 13 is the length of "datos/listb/x"; both names are that long, so only the name changes in
      // the index text. The object digest stays the same, so the host still serves the file.
      texto.replace(donde, 13, "datos/lista/x");
      escribir_fichero(hecho->ruta_indice, texto);
      // The kept index is renamed the same way, so fichero and objeto find the path the host
      // lists.
      for (Fichero& f : indices_[codigo].ficheros) {
        if (f.ruta == "datos/listb/x") f.ruta = "datos/lista/x";
      }
    }
    documentos_[codigo] = leer(hecho->ruta_version);
    // Every publication writes to the same version path here; servir later writes whichever
    // build's document there.
    ruta_version_ = hecho->ruta_version;
  }
  // Started only after all five builds are on disk.
  arrancar_servidor();
}

void Plantados::servir(std::uint64_t codigo) {
  const fs::path nuevo = ruta_version_.string() + ".nuevo";
  // Written beside the served file and renamed over it, so the host never serves a half-written
  // document.
  escribir_fichero(nuevo, documentos_.at(codigo));
  fs::rename(nuevo, ruta_version_);
}

std::string Lugar::objeto(std::uint64_t codigo, const std::string& ruta) const {
  // The host's path for an object, from the digest the index gives that file.
  return "/descargas/escritorio/" + ruta_de_objeto(fichero(codigo, ruta).sha256);
}

void PrintTo(const Fila& fila, std::ostream* salida) { *salida << fila.nombre; }

Ejecucion Plantados::correr(const fs::path& raiz, const std::vector<std::string>& delante) {
  // corridas_ gives every run its own name, including the first install and a rerun.
  Lanzamiento l = lanzamiento({"--prueba-instalar", "selmora"}, "plantados-" + std::to_string(++corridas_));
  // The row's prefix goes before the program, e.g. "prlimit --nofile=1024:1024 --" and then the
  // program and its arguments.
  l.argumentos.insert(l.argumentos.begin(), delante.begin(), delante.end());
  for (std::string& v : l.entorno) {
    // Only an existing TOVIRA_RAIZ entry is replaced, pointing the run at this row's root.
    if (v.starts_with("TOVIRA_RAIZ=")) v = "TOVIRA_RAIZ=" + raiz.string();
  }
  // A run that hangs on what was planted ends here, well before the test's own limit.
  return ejecutar(l, 30s);
}

void Plantados::comprobar_correcta(const Ejecucion& e, const fs::path& raiz, std::uint64_t codigo,
                                   std::uint64_t rotos) {
  ASSERT_FALSE(e.final.por_senal) << describir(e.final) << "\n" << e.error;
  ASSERT_EQ(e.final.codigo, 0) << e.error;
  const auto l = lineas(e.salida);
  ASSERT_FALSE(l.empty());
  // The last line states the check's count, e.g. "comprobada: 1 ficheros rotos".
  EXPECT_EQ(l.back(), "comprobada: " + std::to_string(rotos) + " ficheros rotos");
  // The leading newline requires the text at the start of a line that is not the first.
  EXPECT_NE(e.salida.find("\ninstalada la " + std::to_string(codigo) + " en "), std::string::npos) << e.salida;
  comprobar_instalado(raiz, indices_.at(codigo));
  comprobar_sin_enlaces(raiz / "selmora", indices_.at(codigo).ejecutable);
}

void Plantados::probar(const Fila& fila, const fs::path& raiz) {
  SCOPED_TRACE(fila.nombre);
  // The row counter gives each row its own outside folder: fuera-1, fuera-2 and so on.
  const int n = ++filas_;
  fs::create_directories(raiz);
  const Lugar lugar{raiz, raiz / "selmora", carpeta() / ("fuera-" + std::to_string(n)), &indices_, &contenidos_};
  preparar_fuera(lugar);
  if (HasFatalFailure()) return;
  std::unique_ptr<Montaje> otro_sistema;
  // Build 3 is installed and checked before anything is planted, so plantings can act on an
  // installed build.
  if (fila.partida == Partida::instalada_la_vieja) {
    servir(version_vieja);
    comprobar_correcta(correr(raiz), raiz, version_vieja);
    if (HasFatalFailure()) return;
    if (fila.instalada == Instalada::en_otro_sistema) {
      // 8 << 20 is 8 MiB.
      auto montado = mudar_a_tmpfs(lugar.version(version_vieja), 8 << 20);
      if (auto* por_que = std::get_if<std::string>(&montado)) GTEST_SKIP() << "no tmpfs for the installed build: " << *por_que;
      otro_sistema = std::move(std::get<std::unique_ptr<Montaje>>(montado));
    }
  }
  // The row's build is served only after build 3 has been installed from the first document.
  servir(fila.codigo);
  fila.plantar(lugar);
  if (HasFatalFailure() || IsSkipped()) return;
  // The snapshot is taken after the planting, which itself may write outside, so only what the run
  // changes counts.
  const auto antes = retrato(lugar.fuera);
  // Requests before this point belong to the first install; ademas sees only those of the run and
  // of any rerun.
  const std::size_t desde = servidor().peticiones().size();

  const std::vector<std::string> delante = fila.delante ? fila.delante(lugar) : std::vector<std::string>{};
  Ejecucion e = correr(raiz, delante);
  ASSERT_FALSE(e.final.por_senal) << describir(e.final) << "\n" << e.salida << e.error;
  EXPECT_EQ(e.final.codigo, fila.salida) << e.salida << e.error;
  if (fila.texto) {
    const std::string texto = fila.texto(lugar);
    EXPECT_NE((e.salida + e.error).find(texto), std::string::npos) << "«" << texto << "» in:\n" << e.salida << e.error;
  }
  // After a failing run with a way to undo it, e holds the rerun, which must then pass the full
  // check.
  if (fila.salida != 0 && fila.deshacer) {
    fila.deshacer(lugar);
    e = correr(raiz, delante);
  }
  // The old build's folder is the mount point: what the clean-up left of it
  // goes with the mount.
  if (otro_sistema) {
    otro_sistema->desmontar();
    std::error_code error;
    fs::remove(lugar.version(version_vieja), error);
  }
  // A row expected to fail without an undo skips the install check; its text and the outside
  // snapshot are still checked.
  if (e.final.codigo == 0 || fila.deshacer) comprobar_correcta(e, raiz, fila.codigo, fila.rotos);
  EXPECT_EQ(retrato(lugar.fuera), antes) << "something outside the games root changed";
  if (fila.ademas) {
    std::vector<std::string> objetos;
    const auto peticiones = servidor().peticiones();
    for (std::size_t i = desde; i < peticiones.size(); ++i) {
      // Only object fetches are kept; requests for the version document and the index are left
      // out.
      if (peticiones[i].ruta.starts_with("/descargas/escritorio/objetos/")) objetos.push_back(peticiones[i].ruta);
    }
    fila.ademas(lugar, objetos);
  }
}

}  // namespace tovira::prueba
