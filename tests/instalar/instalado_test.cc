/*
 * Tests the code that finds the games root, reads a game's installed record (whole or head only)
 * and writes and saves that record. The record is built as JSON text by `registro` or as a struct
 * by `registro_de`, put in a fresh temporary folder and read back. `VariableDeEntorno` sets
 * environment variables for one scope and restores them. The fsync and renameat replacements below
 * let the save test check that the new file is flushed, then renamed, then the folder flushed.
 */
#include "comun/ficheros_prueba.h"
#include "instalar/instalado.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "comun/carpeta_temporal.h"
#include "comun/fichero/escritura.h"
#include "documentos/json_escritor.h"

// The record's flushes and renames in the order they happen, seen by taking
// the place of the system's fsync and renameat in this test program (each
// call is passed on unchanged) while `grabar` is on.
namespace orden {
// Only calls made while this is true are noted; the save test turns it on around a single
// `guardar_instalado` call.
inline std::atomic<bool> grabar{false};
// Guards `pasos`, since the replaced calls may come from any thread.
inline std::mutex cerrojo;
inline std::vector<std::string> pasos;
inline void anotar(std::string paso) {
  std::lock_guard guarda(cerrojo);
  pasos.push_back(std::move(paso));
}
}  // namespace orden

// The kernel is called through syscall so this replacement does not call itself; fstat tells a
// folder flush from a file flush.
extern "C" int fsync(int fd) {
  if (orden::grabar.load()) {
    struct stat datos {};
    ::fstat(fd, &datos);
    orden::anotar(S_ISDIR(datos.st_mode) ? "asentar la carpeta" : "asentar un fichero");
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int renameat(int desde, const char* viejo, int hacia, const char* nuevo) {
  if (orden::grabar.load()) orden::anotar(std::string("renombrar ") + viejo + " a " + nuevo);
  // renameat2 with flags 0 behaves as a plain renameat.
  return static_cast<int>(::syscall(SYS_renameat2, desde, viejo, hacia, nuevo, 0));
}

namespace tovira {
namespace {

namespace fs = std::filesystem;
using prueba::escribir;

// A record whose own codigo is 9 while its index's is 7, with one 1-byte file bin/juego. `extra`
// goes in verbatim right after carpeta, so it must end with a comma.
std::string registro(std::string_view carpeta, std::string_view ejecutable = "bin/juego",
                     std::string_view sha = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                     std::string_view extra = "") {
  return std::string(R"({"codigo":9,"carpeta":")") + std::string(carpeta) + R"(",)" + std::string(extra) +
         R"("indice":{"formato":"rirozurozaz.indice/1","juego":"uno","plataforma":"x","codigo":7,)"
         R"("ejecutable":")" + std::string(ejecutable) + R"(","bytes":1,"ficheros":[{"ruta":"bin/juego","bytes":1,"sha256":")" +
         std::string(sha) + R"("}]}})";
}

// Sets `nombre` to `valor`, or removes it when `valor` is null, and on destruction puts back the
// earlier value or its absence. Only the name pointer is kept, so it must outlive the object;
// string literals do.
class VariableDeEntorno {
 public:
  VariableDeEntorno(const char* nombre, const char* valor) : nombre_(nombre) {
    if (const char* antes = ::getenv(nombre)) antes_ = antes;
    if (valor) ::setenv(nombre, valor, 1);
    else ::unsetenv(nombre);
  }
  ~VariableDeEntorno() {
    if (antes_) ::setenv(nombre_, antes_->c_str(), 1);
    else ::unsetenv(nombre_);
  }

 private:
  const char* nombre_;
  std::optional<std::string> antes_;
};

// TOVIRA_RAIZ is taken as given, even relative. A value that is not UTF-8, or no value, falls back
// to XDG_DATA_HOME plus "Tovira Games/Juegos".
TEST(RaizDeJuegos, VariableTalCualOCarpetaDeDatos) {
  VariableDeEntorno datos("XDG_DATA_HOME", "/datos/locales");
  {
    VariableDeEntorno raiz("TOVIRA_RAIZ", "/otra/Juegos");
    EXPECT_EQ(raiz_de_juegos().value(), fs::path("/otra/Juegos"));
  }
  {
    VariableDeEntorno raiz("TOVIRA_RAIZ", "relativa/x");
    EXPECT_EQ(raiz_de_juegos().value(), fs::path("relativa/x"));
  }
  {
    VariableDeEntorno raiz("TOVIRA_RAIZ", "mal\xff");
    EXPECT_EQ(raiz_de_juegos().value(), fs::path("/datos/locales/Tovira Games/Juegos"));
  }
  // XDG_DATA_HOME from the outer scope is still set here.
  VariableDeEntorno sin_raiz("TOVIRA_RAIZ", nullptr);
  EXPECT_EQ(raiz_de_juegos().value(), fs::path("/datos/locales/Tovira Games/Juegos"));
}

// A record counts only when it parses fully and its carpeta is one plain name. Its sha must also
// be lowercase, and its executable must be listed in the index and be present in that folder.
// Differing codigo values, unknown keys and a folder not named after the version still read.
TEST(LeerInstalado, SoloUnRegistroUsableConSuEjecutable) {
  struct Caso {
    std::string nombre;
    std::string texto;  // "" = no file
    std::string ejecutable_en;  // folder (inside the game folder) holding bin/juego; "" = none
    bool leido;
  };
  const std::string sha_mayus(64, 'A');
  const std::vector<Caso> casos = {
      {"correcto", registro("v7"), "v7", true},
      {"códigos distintos", registro("v7"), "v7", true},
      {"clave desconocida", registro("v7", "bin/juego", std::string(64, 'a'), R"("extra":[1,{"a":null}],)"), "v7", true},
      {"carpeta con otro nombre", registro("antigua"), "antigua", true},
      {"sin fichero", "", "v7", false},
      {"sin ejecutable", registro("v7"), "", false},
      {"carpeta que sube", registro("../otro"), "v7", false},
      {"carpeta con barra final", registro("v7/"), "v7", false},
      {"carpeta con dos puntos", registro("c:v7"), "v7", false},
      {"sha en mayúsculas", registro("v7", "bin/juego", sha_mayus), "v7", false},
      {"ejecutable fuera del índice", registro("v7", "bin/otro"), "v7", false},
      {"sin indice", R"({"codigo":7,"carpeta":"v7"})", "v7", false},
      {"texto tras el valor", registro("v7") + "x", "v7", false},
      {"no es UTF-8", registro("v7\xff"), "v7", false},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // A fresh root per case, so no file of one case reaches the next.
    prueba::CarpetaTemporal raiz;
    if (!caso.texto.empty()) escribir(raiz.ruta() / "uno" / "instalado.json", caso.texto);
    if (!caso.ejecutable_en.empty()) escribir(raiz.ruta() / "uno" / caso.ejecutable_en / "bin" / "juego", "x");
    auto leido = leer_instalado(raiz.ruta(), "uno");
    EXPECT_EQ(leido.has_value(), caso.leido);
    if (leido) {
      // The top-level codigo (9) is reported, not the index's (7).
      EXPECT_EQ(leido->codigo, 9u);
    }
  }
}

// A folder at the executable's path does not count as the executable.
TEST(LeerInstalado, ElEjecutableHaDeSerUnFicheroRegular) {
  prueba::CarpetaTemporal raiz;
  escribir(raiz.ruta() / "uno" / "instalado.json", registro("v7"));
  fs::create_directories(raiz.ruta() / "uno" / "v7" / "bin" / "juego");
  EXPECT_FALSE(leer_instalado(raiz.ruta(), "uno").has_value());
}

// A leftover of an unfinished save is ignored when the real record is absent.
TEST(LeerInstalado, ElNuevoSoloNoCuenta) {
  prueba::CarpetaTemporal raiz;
  escribir(raiz.ruta() / "uno" / "instalado.json.nuevo", registro("v7"));
  escribir(raiz.ruta() / "uno" / "v7" / "bin" / "juego", "x");
  EXPECT_FALSE(leer_instalado(raiz.ruta(), "uno").has_value());
}


// The head of a record is read alone: what a record's files say is no part
// of it, so a list cut short, damaged or of millions of entries costs
// nothing there, while everything the head holds is checked as the whole
// record's reader checks it.
TEST(LeerResumenInstalado, SoloLaCabezaYComoElRegistroEntero) {
  const std::string bueno = registro("v7");
  // Keeps the text up to and including `"ficheros":[` (12 characters), so anything appended makes
  // a list cut short.
  const std::string cabeza = bueno.substr(0, bueno.find("\"ficheros\":[") + 12);
  // The index comes before codigo and carpeta, so the head cannot be read without the whole
  // record; the summary must still succeed.
  const std::string otro_orden =
      R"({"indice":{"formato":"rirozurozaz.indice/1","juego":"uno","plataforma":"x","codigo":7,"contenido":"c2",)"
      R"("ejecutable":"bin/juego","bytes":1,"ficheros":[{"ruta":"bin/juego","bytes":1,"sha256":")" +
      std::string(64, 'a') + R"("}]},"codigo":9,"carpeta":"v7"})";
  struct Caso {
    std::string nombre;
    std::string texto;
    bool entero;  // what leer_instalado says
    // What leer_resumen_instalado says.
    bool resumen;
    std::string contenido = "";
  };
  const std::vector<Caso> casos = {
      {"correcto", bueno, true, true},
      {"con contenido", registro("v7", "bin/juego", std::string(64, 'a'), "").replace(
                            bueno.find("\"ejecutable\""), 0, R"("contenido":"c1",)"),
       true, true, "c1"},
      {"clave desconocida", registro("v7", "bin/juego", std::string(64, 'a'), R"("extra":[1,{"a":[null]}],)"), true, true},
      {"otro orden: se lee entero", otro_orden, true, true, "c2"},
      {"la lista cortada", cabeza + R"({"ruta":"bin/ju)", false, true},
      {"un sha de la lista malo", registro("v7", "bin/juego", std::string(64, 'A')), false, true},
      {"texto tras el valor", bueno + "x", false, true},
      {"marca de orden de bytes", "\xEF\xBB\xBF" + bueno, false, false},
      {"código de otro tipo", std::string(bueno).replace(bueno.find("9"), 1, "\"9\""), false, false},
      {"carpeta repetida", registro("v7", "bin/juego", std::string(64, 'a'), R"("carpeta":"v7",)"), false, false},
      {"otro formato", std::string(bueno).replace(bueno.find("indice/1"), 8, "indice/2"), false, false},
      {"carpeta que sube", registro("../otro"), false, false},
      {"ejecutable que sube", registro("v7", "../../juego"), false, false},
      {"ejecutable que no está", registro("v7", "bin/otro"), false, false},
      {"sin indice", R"({"codigo":7,"carpeta":"v7"})", false, false},
      {"no es JSON", "{\"codigo\":", false, false},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    prueba::CarpetaTemporal raiz;
    escribir(raiz.ruta() / "uno" / "instalado.json", caso.texto);
    escribir(raiz.ruta() / "uno" / "v7" / "bin" / "juego", "x");
    const auto entero = leer_instalado(raiz.ruta(), "uno");
    EXPECT_EQ(entero.has_value(), caso.entero);
    const auto resumen = leer_resumen_instalado(raiz.ruta(), "uno");
    // ASSERT, so a missing summary is never dereferenced below.
    ASSERT_EQ(resumen.has_value(), caso.resumen);
    if (resumen) {
      EXPECT_EQ(*resumen, (ResumenInstalado{.codigo = 9, .carpeta = "v7", .contenido = caso.contenido,
                                            .ejecutable = "bin/juego"}));
    }
    if (entero && resumen) {
      // The summary taken from the whole record must equal the one read from the head alone.
      EXPECT_EQ(resumen_de(*entero), *resumen);
    }
  }
  // Not a regular file: nothing, and no wait on a FIFO.
  prueba::CarpetaTemporal raiz;
  fs::create_directories(raiz.ruta() / "uno");
  // Opening a FIFO for reading would block until a writer came; the reader must give nothing
  // without waiting.
  ASSERT_EQ(::mkfifo((raiz.ruta() / "uno" / "instalado.json").c_str(), 0644), 0);
  EXPECT_FALSE(leer_resumen_instalado(raiz.ruta(), "uno").has_value());
}

// The sha is one character repeated 64 times.
Fichero entrada(std::string ruta, std::uint64_t bytes, char sha = 'a') {
  return {.ruta = std::move(ruta), .bytes = bytes, .sha256 = std::string(64, sha)};
}

// The executable is the first file's path, or "bin/juego" when there are no files. The index's
// bytes are the sum of the files' bytes, and the record's folder is v3.
Instalado registro_de(std::vector<Fichero> ficheros, std::string contenido = "") {
  Indice indice{.formato = "rirozurozaz.indice/1",
                .juego = "uno",
                .plataforma = "linux",
                .codigo = 3,
                .contenido = std::move(contenido),
                .ejecutable = ficheros.empty() ? "bin/juego" : ficheros.front().ruta,
                .ficheros = std::move(ficheros)};
  for (const Fichero& f : indice.ficheros) indice.bytes += f.bytes;
  return Instalado{.codigo = 3, .carpeta = "v3", .indice = std::move(indice)};
}

// The record is written piece by piece, never its whole text or tree at
// once, and the pieces make exactly the stored form: the same bytes as the
// whole text, whatever the names hold (quotes, control characters,
// non-ASCII, bytes that are not UTF-8) and however many files there are.
TEST(EscribirInstalado, PorPartesLosMismosBytesQueEnteroYUnaEntradaPorPieza) {
  std::vector<Fichero> muchos;
  // 4000 entries make the text longer than one write buffer.
  for (int i = 0; i < 4000; ++i) muchos.push_back(entrada("datos/" + std::to_string(i) + "/f.pak", i, 'b'));
  struct Caso {
    const char* nombre;
    Instalado registro;
  };
  const std::vector<Caso> casos = {
      {"sin ficheros", registro_de({})},
      {"uno", registro_de({entrada("bin/juego", 1)})},
      {"con contenido", registro_de({entrada("bin/juego", 1), entrada("a/b", 0, 'c')}, "contenido-2")},
      {"nombres raros", registro_de({entrada("bin/ju\"e\\go", 7), entrada("ñ/ηχος/\x01\x7f\ttab", 2),
                                     entrada("no\xff-utf8/\xc3", 3), entrada("{\n  \"x\": []\n}", 4)})},
      {"más de un búfer", registro_de(muchos)},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    std::string junto;
    std::size_t piezas = 0;
    std::size_t mayor = 0;
    escribir_instalado(c.registro, [&](std::string_view pieza) {
      junto.append(pieza);
      ++piezas;
      mayor = std::max(mayor, pieza.size());
    });
    EXPECT_EQ(junto, escribir_bonito(c.registro));
    const std::size_t ficheros = c.registro.indice.ficheros.size();
    // One piece per file plus two, the head and the tail; for 3 files that is 5. A record without
    // files comes out as a single piece.
    EXPECT_EQ(piezas, ficheros == 0 ? 1 : ficheros + 2);
    // Small pieces show the whole text is never built at once.
    if (ficheros > 0) EXPECT_LT(mayor, 1000u);

    prueba::CarpetaTemporal raiz;
    const fs::path juego = raiz.ruta() / "uno";
    fs::create_directories(juego / "v3" / "bin");
    // The executable is made so a saved record can be read back.
    escribir(juego / "v3" / c.registro.indice.ejecutable, "x");
    const Apertura carpeta = abrir_carpeta(juego, SiFalta::fallar);
    ASSERT_TRUE(carpeta);
    ASSERT_TRUE(guardar_instalado(carpeta.get(), juego, c.registro).has_value());
    EXPECT_EQ(prueba::leer(juego / "instalado.json"), junto);
    // symlink_status also catches a dangling link left under the temporary name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(juego / "instalado.json.nuevo")));
    // The read-back comparison is made only for the one-file records.
    if (ficheros == 1) EXPECT_EQ(leer_instalado(raiz.ruta(), "uno"), c.registro);
  }
}

// A power cut at any instant leaves the old record or the new one: the new
// file is on the disk before it takes the name, and the folder after. A
// write that fails, as a cut in the middle of it would, leaves the old
// record as it was and says which file could not be written; whatever
// stood at the new file's name (a link, a folder) goes as itself, never
// followed.
TEST(GuardarInstalado, ElNuevoSeAsientaAntesDelRenombreYUnFalloDejaElViejo) {
  prueba::CarpetaTemporal raiz;
  const fs::path juego = raiz.ruta() / "uno";
  fs::create_directories(juego);
  const Apertura carpeta = abrir_carpeta(juego, SiFalta::fallar);
  ASSERT_TRUE(carpeta);
  const Instalado viejo = registro_de({entrada("bin/juego", 1)});
  ASSERT_TRUE(guardar_instalado(carpeta.get(), juego, viejo).has_value());

  const fs::path fuera = raiz.ruta() / "fuera.txt";
  escribir(fuera, "ajeno");
  fs::create_symlink(fuera, juego / "instalado.json.nuevo");
  std::vector<Fichero> ficheros;
  // 3000 entries make the text larger than the file size limit set below.
  for (int i = 0; i < 3000; ++i) ficheros.push_back(entrada("f" + std::to_string(i), 1));
  const Instalado nuevo = registro_de(ficheros);
  {
    // Past this length every write of this process fails with EFBIG (the
    // signal it would raise is ignored meanwhile).
    rlimit antes{};
    ::getrlimit(RLIMIT_FSIZE, &antes);
    // SIGXFSZ would otherwise end the test process by default instead of letting write fail with
    // EFBIG.
    const sighandler_t senal = ::signal(SIGXFSZ, SIG_IGN);
    rlimit corto = antes;
    // Half a buffer: the first full buffer written goes past the limit and fails.
    corto.rlim_cur = EscrituraPorPartes::largo_de_bufer / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &corto), 0);
    const auto r = guardar_instalado(carpeta.get(), juego, nuevo);
    ::setrlimit(RLIMIT_FSIZE, &antes);
    ::signal(SIGXFSZ, senal);
    ASSERT_FALSE(r.has_value());
    // The error names the temporary file, not instalado.json, together with the errno text.
    EXPECT_EQ(r.error(), "no se puede escribir " + (juego / "instalado.json.nuevo").string() + ": " +
                             texto_de_errno(EFBIG));
  }
  // The failed save left the old record byte for byte.
  EXPECT_EQ(prueba::leer(juego / "instalado.json"), escribir_bonito(viejo));
  EXPECT_EQ(prueba::leer(fuera), "ajeno");

  fs::remove(juego / "instalado.json.nuevo");
  // A non-empty folder at the temporary name must be removed as itself before the new file is
  // written.
  fs::create_directories(juego / "instalado.json.nuevo" / "dentro");
  orden::grabar = true;
  const auto r = guardar_instalado(carpeta.get(), juego, nuevo);
  orden::grabar = false;
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(prueba::leer(juego / "instalado.json"), escribir_bonito(nuevo));
  // Exactly these three steps, in this order: the new file is flushed before the rename, and the
  // folder after it. Removals are not noted, since unlinkat is not replaced here.
  EXPECT_EQ(orden::pasos, (std::vector<std::string>{"asentar un fichero",
                                                    "renombrar instalado.json.nuevo a instalado.json",
                                                    "asentar la carpeta"}));
}

}  // namespace
}  // namespace tovira
