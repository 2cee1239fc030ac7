/*
 * Tests publicar(), which turns a game folder into a web root holding a catalogue, a version.json
 * per game and platform, an index per version code, and objects named by content hash. Each
 * fixture test writes the same small game folder into a temporary directory and builds its
 * Publicacion from publicacion(). It then reads the result back through the document readers,
 * walking catalogue, version, index and objects in that order as comprobar_publicado does. Failing
 * inputs must leave the web root exactly as it was. The last two tests cover leer_opciones and the
 * built program's exit codes.
 */
#include "comun/ficheros_prueba.h"
#include "publicar/publicacion.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "comun/carpeta_temporal.h"
#include "documentos/fichero_local.h"
#include "documentos/rutas.h"
#include "documentos/validar_indice.h"
#include "publicar/opciones.h"

namespace tovira::publicar {
namespace {

namespace fs = std::filesystem;
using prueba::escribir;
using prueba::leer;

// A new file renamed over the old one: the way to change a published game
// file, since its object may be a hard link to it.
void sustituir(const fs::path& ruta, const std::string& texto) {
  // Writing through the old path would change the inode the object shares, and so alter the
  // published bytes too. The rename gives the path a new inode and leaves the object as it was.
  escribir(ruta.string() + ".tmp", texto);
  fs::rename(ruta.string() + ".tmp", ruta);
}

template <class T>
T leer_registro(const fs::path& ruta) {
  // On a parse failure this records a non-fatal failure and returns a default T. The caller goes
  // on, and its field checks then fail against empty values.
  auto r = leer_de_bytes<T>(leer(ruta));
  EXPECT_TRUE(r.has_value()) << ruta << ": " << (r ? "" : r.error());
  return r.value_or(T{});
}

// Returns 0 when stat fails.
ino_t inodo(const fs::path& ruta) {
  struct stat s {};
  return ::stat(ruta.c_str(), &s) == 0 ? s.st_ino : 0;
}

fs::path escritorio(const fs::path& raiz) { return raiz / "descargas" / "escritorio"; }

// Objects sit below the desktop folder, at the relative path ruta_de_objeto derives from the hash.
fs::path objeto(const fs::path& raiz, const std::string& sha256) {
  return ruta_local(escritorio(raiz), ruta_de_objeto(sha256));
}

class Publicar : public ::testing::Test {
 protected:
  // Four files but three contents, since both maps hold "mapa", so publishing yields three
  // objects. The empty file's name mixes non-ASCII text and a tab to exercise name handling.
  void SetUp() override {
    juego_ = tmp_.ruta() / "juego";
    raiz_ = tmp_.ruta() / "web";
    escribir(juego_ / "bin" / "juego", "ejecutable");
    escribir(juego_ / "datos" / "mapa.pak", "mapa");
    escribir(juego_ / "datos" / "otro mapa.pak", "mapa");  // same content: one object
    escribir(juego_ / "léeme\ttab.txt", "");               // empty, non-ASCII, a tab
  }

  // plataforma is left at its default, which the first test checks equals nombre_plataforma.
  // minimo 5 stays below codigo 7, as validation requires.
  Publicacion publicacion() const {
    Publicacion p;
    p.carpeta = juego_;
    p.raiz = raiz_;
    p.id = "mi-juego";
    p.nombre = "Mi Juego";
    p.codigo = 7;
    p.minimo = 5;
    p.version = "1.7";
    p.ejecutable = "bin/juego";
    p.contenido = "mundo-2";
    p.notas = "notas de la versión";
    p.mundo = "mundos/mi-juego.json";
    p.argumentos = {"--rapido", "-x"};
    return p;
  }

  enum class Carpeta { igual, cambiada };

  // Follows the published references from the catalogue, as the launcher
  // does, and checks every document and object against `p` (and the game
  // folder against the index while the folder has not changed since).
  void comprobar_publicado(const Publicacion& p, Carpeta carpeta = Carpeta::igual) {
    const auto catalogo = leer_registro<Catalogo>(escritorio(raiz_) / "catalogo.json");
    EXPECT_EQ(catalogo.formato, "rirozurozaz.catalogo/1");
    // Finds the game by id, so other games in the catalogue do not disturb the check.
    auto juego = std::ranges::find(catalogo.juegos, p.id, &Juego::id);
    ASSERT_NE(juego, catalogo.juegos.end());
    EXPECT_EQ(juego->nombre, p.nombre);
    EXPECT_EQ(juego->mundo, p.mundo);
    EXPECT_EQ(juego->argumentos, p.argumentos);
    ASSERT_TRUE(juego->plataformas.contains(p.plataforma));
    const std::string direccion = juego->plataformas.at(p.plataforma);
    // The catalogue's address must be a safe relative path before it is joined to the root.
    ASSERT_TRUE(ruta_relativa_segura(direccion)) << direccion;

    const fs::path ruta_version = ruta_local(escritorio(raiz_), direccion);
    const auto version = leer_registro<VersionPublicada>(ruta_version);
    EXPECT_EQ(version.formato, "rirozurozaz.version-escritorio/1");
    EXPECT_EQ(version.juego, p.id);
    EXPECT_EQ(version.plataforma, p.plataforma);
    EXPECT_EQ(version.codigo, p.codigo);
    EXPECT_EQ(version.minimo, p.minimo);
    EXPECT_EQ(version.version, p.version);
    EXPECT_EQ(version.ejecutable, p.ejecutable);
    EXPECT_EQ(version.contenido, p.contenido);
    EXPECT_EQ(version.notas, p.notas);
    ASSERT_TRUE(ruta_relativa_segura(version.indice)) << version.indice;

    // The index path is resolved against the folder holding version.json, not against the web
    // root.
    const auto indice = leer_registro<Indice>(ruta_local(ruta_version.parent_path(), version.indice));
    // Validation receives the version document, so the index is checked against it as well as on
    // its own terms.
    auto valido = validar_indice(indice, &version);
    EXPECT_TRUE(valido.has_value()) << valido.error();
    EXPECT_EQ(indice.contenido, p.contenido);
    std::uint64_t bytes = 0;
    for (const Fichero& f : indice.ficheros) {
      SCOPED_TRACE(f.ruta);
      // Carpeta::cambiada skips comparing the game folder when it has since been rebuilt for
      // another publication; the objects must still match.
      if (carpeta == Carpeta::igual) {
        EXPECT_TRUE(fichero_correcto(ruta_local(p.carpeta, f.ruta), f));
      }
      EXPECT_TRUE(fichero_correcto(objeto(raiz_, f.sha256), f));
      bytes += f.bytes;
    }
    // The byte totals in both documents must equal the sum over the files. Here that is 10 + 4 + 4
    // + 0 = 18 for the fixture.
    EXPECT_EQ(indice.bytes, bytes);
    EXPECT_EQ(version.bytes, bytes);
    EXPECT_EQ(version.ficheros, indice.ficheros.size());
  }

  prueba::CarpetaTemporal tmp_;
  fs::path juego_;
  fs::path raiz_;
};

TEST_F(Publicar, PublicaYSeLeeDeVueltaConNuestrosLectores) {
  const Publicacion p = publicacion();
  auto hecho = publicar(p);
  ASSERT_TRUE(hecho.has_value()) << hecho.error();
  comprobar_publicado(p);

  EXPECT_EQ(p.plataforma, plataforma::nombre_plataforma);
  std::vector<std::string> rutas;
  for (const Fichero& f : hecho->indice.ficheros) rutas.push_back(f.ruta);
  EXPECT_EQ(rutas, (std::vector<std::string>{"bin/juego", "datos/mapa.pak", "datos/otro mapa.pak", "léeme\ttab.txt"}));
  // The two maps share one object, so four files give three objects, all new on a first publish.
  EXPECT_EQ(hecho->objetos, 3u);
  EXPECT_EQ(hecho->objetos_nuevos, 3u);
  EXPECT_EQ(hecho->enlazados, 3u);  // one volume: hard links
  // Same inode: the object for bin/juego is a hard link to the game's file, not a copy.
  EXPECT_EQ(inodo(objeto(raiz_, hecho->indice.ficheros[0].sha256)), inodo(juego_ / "bin" / "juego"));

  // The stored text is exactly our pretty form.
  EXPECT_EQ(leer(hecho->ruta_indice), escribir_bonito(hecho->indice));
  EXPECT_EQ(leer(hecho->ruta_version), escribir_bonito(hecho->version));
  EXPECT_EQ(hecho->ruta_version, escritorio(raiz_) / "juegos" / "mi-juego" / p.plataforma / "version.json");
  // The index is named after the version code, so codigo 7 gives "indices/7.json".
  EXPECT_EQ(hecho->version.indice, "indices/7.json");
  // No ".nuevo" path may remain anywhere under the root once publishing has succeeded.
  for (const auto& e : fs::recursive_directory_iterator(raiz_)) {
    EXPECT_FALSE(e.path().string().ends_with(".nuevo")) << e.path();
  }
}

// 300 nested folders under datos go far deeper than a 128-descriptor limit. A walk that kept one
// descriptor open per level would run out.
TEST_F(Publicar, UnaCarpetaMasHondaQueLosDescriptoresSePublicaEntera) {
  std::string honda = "datos";
  for (int nivel = 0; nivel < 300; ++nivel) honda += "/d";
  escribir(juego_ / honda / "fondo.pak", "lo más hondo");
  rlimit antes{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &antes), 0);
  rlimit pocos = antes;
  // Only the soft limit is lowered, so the setrlimit that restores the old values can succeed.
  pocos.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &pocos), 0);
  auto hecho = publicar(publicacion());
  ::setrlimit(RLIMIT_NOFILE, &antes);
  ASSERT_TRUE(hecho.has_value()) << hecho.error();
  comprobar_publicado(publicacion());
  std::vector<std::string> rutas;
  for (const Fichero& f : hecho->indice.ficheros) rutas.push_back(f.ruta);
  // The paths come out in byte order: "datos/d/…" sorts before "datos/mapa.pak" because 'd' comes
  // before 'm'.
  EXPECT_EQ(rutas, (std::vector<std::string>{"bin/juego", honda + "/fondo.pak", "datos/mapa.pak",
                                             "datos/otro mapa.pak", "léeme\ttab.txt"}));
}

// With Colocacion::copiar the objects get their own inodes, so damaging an object cannot touch the
// game folder.
TEST_F(Publicar, CopiarDaObjetosIndependientesYUnObjetoDanadoSeSustituye) {
  Publicacion p = publicacion();
  p.colocacion = Colocacion::copiar;
  auto hecho = publicar(p);
  ASSERT_TRUE(hecho.has_value()) << hecho.error();
  EXPECT_EQ(hecho->enlazados, 0u);
  const std::string sha = hecho->indice.ficheros[0].sha256;
  EXPECT_NE(inodo(objeto(raiz_, sha)), inodo(juego_ / "bin" / "juego"));

  // "EJECUTABLE" has the same 10 bytes as "ejecutable", so a size check alone would not notice the
  // damage. The second publish must rewrite exactly that one object.
  escribir(objeto(raiz_, sha), "EJECUTABLE");  // same size, other content
  hecho = publicar(p);
  ASSERT_TRUE(hecho.has_value()) << hecho.error();
  EXPECT_EQ(hecho->objetos_nuevos, 1u);
  comprobar_publicado(p);
}

// Publishes a second game that names the catalogue, then the first game for windows, then a new
// build of the first game. All earlier entries must survive.
TEST_F(Publicar, RepublicarConservaLosDemasJuegosPlataformasEIndices) {
  ASSERT_TRUE(publicar(publicacion()).has_value());

  Publicacion otro = publicacion();
  otro.id = "otro";
  otro.nombre = "Otro";
  otro.nombre_catalogo = "Tovira Games";
  ASSERT_TRUE(publicar(otro).has_value());

  Publicacion windows = publicacion();
  windows.plataforma = "windows";
  ASSERT_TRUE(publicar(windows).has_value());

  // A new build of the first game: one changed file, a new name and code.
  sustituir(juego_ / "datos" / "mapa.pak", "mapa nuevo");
  Publicacion nueva = publicacion();
  nueva.nombre = "Mi Juego 2";
  nueva.codigo = 8;
  auto hecho = publicar(nueva);
  ASSERT_TRUE(hecho.has_value()) << hecho.error();
  EXPECT_EQ(hecho->objetos_nuevos, 1u);
  comprobar_publicado(nueva);
  // The second game was published from the same folder, which has since changed, so its folder
  // check is skipped.
  comprobar_publicado(otro, Carpeta::cambiada);

  const auto catalogo = leer_registro<Catalogo>(escritorio(raiz_) / "catalogo.json");
  // The catalogue name set while publishing the second game is still there after the later publish
  // of the first game.
  EXPECT_EQ(catalogo.nombre, "Tovira Games");
  ASSERT_EQ(catalogo.juegos.size(), 2u);
  // The new build keeps the first game in its slot and does not move it after the second game.
  EXPECT_EQ(catalogo.juegos[0].id, "mi-juego");  // replaced in place
  EXPECT_EQ(catalogo.juegos[0].nombre, "Mi Juego 2");
  EXPECT_EQ(catalogo.juegos[1].id, "otro");
  const std::map<std::string, std::string> plataformas{
      {std::string(plataforma::nombre_plataforma), "juegos/mi-juego/" + std::string(plataforma::nombre_plataforma) + "/version.json"},
      {"windows", "juegos/mi-juego/windows/version.json"}};
  EXPECT_EQ(catalogo.juegos[0].plataformas, plataformas);
  // The index of the previous build stays for clients that are installing it.
  const auto anterior = leer_registro<Indice>(hecho->ruta_indice.parent_path() / "7.json");
  EXPECT_EQ(anterior.codigo, 7u);
}

TEST_F(Publicar, EntradasMalasFallanSinEscribirNada) {
  struct Caso {
    const char* nombre;
    std::function<void(Publicacion&)> preparar;
    std::string error;  // a part of the text
  };
  // Each case changes one input, and its error text must contain the given fragment.
  const std::vector<Caso> casos = {
      {"id en mayúsculas", [](Publicacion& p) { p.id = "Mi-juego"; }, "id de juego no válido: «Mi-juego»"},
      {"id de un byte", [](Publicacion& p) { p.id = "m"; }, "id de juego no válido: «m»"},
      {"sin nombre", [](Publicacion& p) { p.nombre = ""; }, "el juego necesita un nombre"},
      {"plataforma con barra", [](Publicacion& p) { p.plataforma = "../x"; }, "plataforma no válida: «../x»"},
      {"código 0", [](Publicacion& p) { p.codigo = p.minimo = 0; }, "el código de versión no puede ser 0"},
      {"mínimo mayor", [](Publicacion& p) { p.minimo = 8; }, "el mínimo (8) es mayor que el código (7)"},
      {"ejecutable que sube", [](Publicacion& p) { p.ejecutable = "../juego"; }, "ejecutable no válido: «../juego»"},
      {"ejecutable con barra invertida", [](Publicacion& p) { p.ejecutable = "bin\\juego"; },
       "ejecutable no válido: «bin\\juego»"},
      {"ejecutable que falta", [](Publicacion& p) { p.ejecutable = "bin/Juego"; }, "«bin/Juego» no está en "},
      {"raíz dentro de la carpeta", [](Publicacion& p) { p.raiz = p.carpeta / "web"; }, "la raíz web "},
      {"raíz igual a la carpeta", [](Publicacion& p) { p.raiz = p.carpeta / "datos" / ".."; }, "la raíz web "},
      {"carpeta que falta", [](Publicacion& p) { p.carpeta /= "no-existe"; }, " no es una carpeta"},
      {"carpeta vacía",
       [](Publicacion& p) {
         // vacia holds only an empty subfolder, so publishing finds no files.
         p.carpeta = p.carpeta.parent_path() / "vacia";
         fs::create_directories(p.carpeta / "sub");
       },
       " no tiene ficheros"},
      {"solo difieren en mayúsculas", [](Publicacion& p) { escribir(p.carpeta / "Datos" / "MAPA.pak", "x"); },
       "dos ficheros solo difieren en mayúsculas: Datos/MAPA.pak y datos/mapa.pak"},
      // Lower case keeps the final sigma apart; a root that ignores case does not.
      {"sigma y sigma final", [](Publicacion& p) {
         escribir(p.carpeta / "ΗΧΟΣ", "x");
         escribir(p.carpeta / "ηχοσ", "y");
       },
       "dos ficheros solo difieren en mayúsculas: ΗΧΟΣ y ηχοσ"},
      {"un fichero y una carpeta", [](Publicacion& p) { escribir(p.carpeta / "Datos", "x"); },
       "un fichero y una carpeta solo difieren en mayúsculas: Datos y datos/"},
      {"nombre que no es UTF-8", [](Publicacion& p) { escribir(p.carpeta / "mal\xff.txt", "x"); },
       "nombre de fichero no válido en "},
      {"nombre con barra invertida", [](Publicacion& p) { escribir(p.carpeta / "a\\b", "x"); },
       "nombre de fichero no válido en "},
      {"nombre con dos puntos", [](Publicacion& p) { escribir(p.carpeta / "a:b", "x"); },
       "nombre de fichero no válido en "},
      {"el nombre de los parciales", [](Publicacion& p) { escribir(p.carpeta / ".tovira-parciales" / "x", "x"); },
       ": .tovira-parciales (el nombre .tovira-parciales está reservado)"},
      {"tubería", [](Publicacion& p) { ::mkfifo((p.carpeta / "tubo").c_str(), 0600); }, "tubo no es un fichero normal"},
      {"enlace a una carpeta", [](Publicacion& p) { fs::create_directory_symlink(p.carpeta / "datos", p.carpeta / "atajo"); },
       "atajo no es un fichero normal"},
      {"catálogo de otro formato",
       [](Publicacion& p) {
         // A catalogue in another format already in the root must be refused rather than
         // overwritten.
         escribir(escritorio(p.raiz) / "catalogo.json", R"({"formato":"rirozurozaz.catalogo/2","juegos":[]})");
       },
       "catalogo.json no es rirozurozaz.catalogo/1"},
      {"catálogo ilegible", [](Publicacion& p) { escribir(escritorio(p.raiz) / "catalogo.json", "{"); },
       "no se puede leer "},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    prueba::CarpetaTemporal tmp;
    Publicacion p = publicacion();
    // Each case gets a fresh temporary folder with a copy of the fixture's game, so its changes
    // cannot reach the other cases.
    p.carpeta = tmp.ruta() / "juego";
    p.raiz = tmp.ruta() / "web";
    fs::copy(juego_, p.carpeta, fs::copy_options::recursive);
    c.preparar(p);
    // The root is listed before and after publishing. An equal listing shows the failed publish
    // created and removed nothing; a root that does not exist gives two empty lists.
    std::vector<fs::path> antes;
    if (fs::exists(p.raiz)) {
      for (const auto& e : fs::recursive_directory_iterator(p.raiz)) antes.push_back(e.path());
    }
    auto r = publicar(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    std::vector<fs::path> despues;
    if (fs::exists(p.raiz)) {
      for (const auto& e : fs::recursive_directory_iterator(p.raiz)) despues.push_back(e.path());
    }
    EXPECT_EQ(antes, despues);
  }
}

// The minimal arguments cover every required option, with --codigo in its "=" form. Each case
// appends its extra arguments to them.
TEST(OpcionesDePublicar, LineaDeOrdenes) {
  const std::vector<std::string_view> minimas = {"--carpeta", "j",  "--raiz", "w", "--id", "mi-juego", "--nombre",
                                                 "Mi Juego",  "--codigo=7", "--ejecutable", "bin/juego"};
  struct Caso {
    const char* nombre;
    std::vector<std::string_view> extra;
    std::string error;  // empty: reads
  };
  const std::vector<Caso> casos = {
      {"mínimas", {}, ""},
      {"argumentos repetidos y valores con =", {"--argumento", "-a", "--argumento=--b=c", "--copiar"}, ""},
      {"opción desconocida", {"--rapido"}, "opción desconocida: --rapido"},
      {"--copiar con valor", {"--copiar=si"}, "opción desconocida: --copiar=si"},
      {"sin valor al final", {"--notas"}, "falta el valor de --notas"},
      {"dos veces", {"--id", "otro"}, "--id dada dos veces"},
      {"número con signo", {"--minimo", "-1"}, "--minimo no es un número: «-1»"},
      {"número con letras", {"--minimo=7a"}, "--minimo no es un número: «7a»"},
      {"número vacío", {"--minimo="}, "--minimo no es un número: «»"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    std::vector<std::string_view> args = minimas;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = leer_opciones(args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto& p = std::get<Publicacion>(*r);
    EXPECT_EQ(p.carpeta, "j");
    EXPECT_EQ(p.id, "mi-juego");
    EXPECT_EQ(p.codigo, 7u);
    EXPECT_EQ(p.minimo, 0u);
    EXPECT_EQ(p.plataforma, plataforma::nombre_plataforma);
    // Only the case with four extras has repeated --argumento options and --copiar.
    // "--argumento=--b=c" splits at the first '=', giving the value "--b=c".
    if (c.extra.size() == 4) {
      EXPECT_EQ(p.argumentos, (std::vector<std::string>{"-a", "--b=c"}));
      EXPECT_EQ(p.colocacion, Colocacion::copiar);
    }
  }

  // Dropping the last two arguments removes "--ejecutable bin/juego".
  auto falta = leer_opciones(std::span(minimas).first(minimas.size() - 2));
  ASSERT_FALSE(falta.has_value());
  EXPECT_EQ(falta.error(), "falta --ejecutable");
  // --ayuda yields Ayuda even though most required options are missing.
  const std::vector<std::string_view> ayuda = {"--id", "x", "--ayuda"};
  auto r = leer_opciones(ayuda);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<Ayuda>(*r));
}

// The program itself: exit codes and where its texts go.
TEST_F(Publicar, ProgramaSaleConSuCodigo) {
  struct Caso {
    const char* nombre;
    std::string argumentos;
    int codigo;
    std::string salida;  // a part of stdout and stderr together
  };
  // Exit code 0 means published or help shown, 1 means input rejected by publicar, and 2 means a
  // bad command line.
  const std::string base = " --carpeta '" + juego_.string() + "' --raiz '" + raiz_.string() + "' --nombre J --codigo 2";
  const std::vector<Caso> casos = {
      {"publica", base + " --id mi-juego --ejecutable bin/juego", 0, "publicado mi-juego 2 para"},
      {"entrada mala", base + " --id M --ejecutable bin/juego", 1, "publicar: id de juego no válido: «M»"},
      {"orden mala", base + " --id mi-juego", 2, "publicar: falta --ejecutable"},
      {"ayuda", " --ayuda", 0, "uso: publicar"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    // The program's path is single-quoted for the shell, and 2>&1 merges stderr so error texts can
    // be searched for.
    const std::string orden = std::string("'") + TOVIRA_PUBLICAR + "'" + c.argumentos + " 2>&1";
    std::FILE* tubo = ::popen(orden.c_str(), "r");
    ASSERT_NE(tubo, nullptr);
    std::string salida;
    char trozo[4096];
    for (std::size_t n; (n = std::fread(trozo, 1, sizeof trozo, tubo)) > 0;) salida.append(trozo, n);
    const int estado = ::pclose(tubo);
    ASSERT_TRUE(WIFEXITED(estado));
    EXPECT_EQ(WEXITSTATUS(estado), c.codigo) << salida;
    EXPECT_NE(salida.find(c.salida), std::string::npos) << salida;
  }
}

}  // namespace
}  // namespace tovira::publicar
