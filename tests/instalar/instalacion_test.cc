/*
 * Tests instalar_version end to end against a test game and its object server, and plan_de_copias
 * on its own. Most InstalarVersion tests first lay down a build with instalar_v1, which also
 * clears the request log. They then install again into the game folder "uno" and check the folder
 * listing, file bytes, inode numbers, the server's request log and the progress reports. An equal
 * inode across two version folders means the file was hard-linked from the installed build rather
 * than fetched or rewritten. The record instalado.json changes only when an install succeeds, and
 * a failed or cancelled attempt leaves a vN.parcial work folder for the next attempt.
 */
#include "instalar/instalacion.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include "instalar/descarga.h"
#include "instalar/instalado.h"
#include "comun/inamovible.h"
#include "instalar/juego_de_prueba.h"
#include "plataforma/procesos.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using prueba::escribir;
using prueba::inodo;
using prueba::leer;
using prueba::nombres_en;

// Builds a bare index entry for the plan cases; the size defaults to 1 because those cases vary
// only the path and the digest.
Fichero f(std::string ruta, std::string sha, std::uint64_t bytes = 1) {
  return {.ruta = std::move(ruta), .bytes = bytes, .sha256 = std::move(sha)};
}

// Each new file takes as its source the first installed path holding the same digest that is not
// excluded, or none. The plan has one entry per new file, in the order given.
TEST(PlanDeCopias, CadaFicheroNuevoTomaElPrimerInstaladoConSuContenido) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  // "x/uno" and "otro/uno" share content a, with "x/uno" listed first, so "x/uno" is the first
  // choice for a and "otro/uno" is the fallback.
  const Indice instalado = prueba::indice_de("uno", 1, {f("x/uno", a), f("dos", b), f("otro/uno", a), f("tres", c)});
  using Origenes = std::vector<std::optional<std::string>>;
  struct Caso {
    std::string nombre;
    std::vector<Fichero> nuevos;
    const Indice* instalado;
    std::set<std::string> excluidas;
    // One expected source per new file; nullopt where no usable installed file has that digest.
    Origenes origenes;
  };
  const std::vector<Caso> casos = {
      {"igual, movido y nuevo", {f("x/uno", a), f("movido/dos.bin", b), f("cuatro", d)}, &instalado, {},
       {"x/uno", "dos", std::nullopt}},
      {"un contenido para varios nuevos", {f("p", a), f("q", a), f("r", a)}, &instalado, {}, {"x/uno", "x/uno", "x/uno"}},
      {"una ruta excluida cede al siguiente", {f("p", a), f("q", b)}, &instalado, {"x/uno"}, {"otro/uno", "dos"}},
      {"todas las rutas del contenido excluidas", {f("p", a)}, &instalado, {"x/uno", "otro/uno"}, {std::nullopt}},
      {"la exclusión compara bytes exactos", {f("p", a)}, &instalado, {"X/uno", "x/uno/"}, {"x/uno"}},
      {"sin índice instalado", {f("x/uno", a), f("dos", b)}, nullptr, {}, {std::nullopt, std::nullopt}},
      {"sin ficheros nuevos", {}, &instalado, {}, {}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // In "una ruta excluida cede al siguiente", "x/uno" is excluded, so p (content a) falls back
    // to "otro/uno", while q (content b) still gets "dos".
    const auto plan = plan_de_copias(caso.nuevos, caso.instalado, caso.excluidas);
    ASSERT_EQ(plan.size(), caso.nuevos.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      // Each entry carries its own new file, so a caller can pair the plan with the index position
      // by position.
      EXPECT_EQ(plan[i].fichero, caso.nuevos[i]);
      EXPECT_EQ(plan[i].origen, caso.origenes[i]) << "fichero " << i;
    }
  }
}

class InstalarVersion : public ::testing::Test {
 protected:
  // Every install uses the same root and progress recorder. The cancellation defaults to a fresh
  // one that is never set, so only tests that pass their own can cancel.
  Resultado<Instalado> instalar(const Indice& indice, const Cancelacion& cancelacion = nueva_cancelacion()) {
    return instalar_version(juego_.raiz(), indice, juego_.ejecucion(avisos_.avisador(), cancelacion));
  }
  // The folder of game "uno", where version folders, work folders and the record sit side by side.
  fs::path carpeta(std::string_view nombre) const { return juego_.raiz() / "uno" / nombre; }

  // Installs the first build used by several tests and clears the request log.
  Indice instalar_v1() {
    // Later tests depend on these four files: igual.pak keeps its content, viejo.pak's content
    // moves to a new path, cambia.txt changes, and juego.bin stays the same or changes per test.
    const Indice v1 = prueba::indice_de("uno", 1,
                                        {juego_.fichero("juego.bin", "ejecutable 1"),
                                         juego_.fichero("datos/igual.pak", "no cambia"),
                                         juego_.fichero("datos/viejo.pak", "se muda"),
                                         juego_.fichero("cambia.txt", "antes")});
    EXPECT_TRUE(instalar(v1).has_value());
    // Clearing the log here means later request counts only see the update under test.
    juego_.servidor().borrar_registro();
    return v1;
  }

  prueba::JuegoDePrueba juego_;
  prueba::RegistroDeAvisos avisos_;
};

TEST_F(InstalarVersion, InstalacionNuevaEscribeLosFicherosYElRegistroExacto) {
  const Indice indice = prueba::indice_de(
      "uno", 7, {juego_.fichero("Juego.exe", "MZ"), juego_.fichero("datos/mapas/a.pak", std::string(3000, 'x'))});
  const auto instalado = instalar(indice);
  ASSERT_TRUE(instalado.has_value()) << instalado.error();

  // The version folder name is "v" followed by the code, here "v7".
  const Instalado esperado{.codigo = 7, .carpeta = "v7", .indice = indice};
  EXPECT_EQ(*instalado, esperado);
  // After success only the record and the version folder remain; no work folder is left.
  EXPECT_EQ(nombres_en(juego_.raiz() / "uno"), (std::vector<std::string>{"instalado.json", "v7"}));
  EXPECT_EQ(leer(carpeta("v7/Juego.exe")), "MZ");
  EXPECT_EQ(leer(carpeta("v7/datos/mapas/a.pak")), std::string(3000, 'x'));
  const std::string texto = leer(carpeta("instalado.json"));
  EXPECT_EQ(texto, escribir_bonito(esperado));
  const std::string sha_exe = prueba::sha256_de("MZ");
  const std::string sha_pak = prueba::sha256_de(std::string(3000, 'x'));
  // The record is pretty-printed with two-space indents and fields in a fixed order. The index's
  // "bytes" is the sum of its files' sizes: 2 + 3000 = 3002.
  EXPECT_EQ(texto, "{\n"
                   "  \"codigo\": 7,\n"
                   "  \"carpeta\": \"v7\",\n"
                   "  \"indice\": {\n"
                   "    \"formato\": \"rirozurozaz.indice/1\",\n"
                   "    \"juego\": \"uno\",\n"
                   "    \"plataforma\": \"windows\",\n"
                   "    \"codigo\": 7,\n"
                   "    \"contenido\": \"\",\n"
                   "    \"ejecutable\": \"Juego.exe\",\n"
                   "    \"bytes\": 3002,\n"
                   "    \"ficheros\": [\n"
                   "      {\n"
                   "        \"ruta\": \"Juego.exe\",\n"
                   "        \"bytes\": 2,\n"
                   "        \"sha256\": \"" + sha_exe + "\"\n"
                   "      },\n"
                   "      {\n"
                   "        \"ruta\": \"datos/mapas/a.pak\",\n"
                   "        \"bytes\": 3000,\n"
                   "        \"sha256\": \"" + sha_pak + "\"\n"
                   "      }\n"
                   "    ]\n"
                   "  }\n"
                   "}");
  // Reading the record back gives the same value that was written.
  EXPECT_EQ(leer_instalado(juego_.raiz(), "uno"), esperado);

  // The closing report comes last, after the ticker's.
  const auto avisos = avisos_.avisos();
  ASSERT_FALSE(avisos.empty());
  // The last report is the bare "terminando" one, with every other field at its default, so it
  // comes after every ticker report.
  EXPECT_EQ(avisos.back(), (Progreso{.juego = "uno", .fase = "terminando"}));
  for (const Progreso& p : avisos) {
    EXPECT_EQ(p.juego, "uno");
    // Reports may also carry an empty phase, besides the three named ones.
    EXPECT_TRUE(p.fase == "" || p.fase == "copiando" || p.fase == "descargando" || p.fase == "terminando") << p.fase;
  }
}

TEST_F(InstalarVersion, ActualizacionEnlazaLoQueYaTieneYSoloBajaLoNuevo) {
  instalar_v1();
  // Inodes are taken before the update so the test can tell linked files from rewritten ones.
  const ino_t igual = inodo(carpeta("v1/datos/igual.pak"));
  const ino_t viejo = inodo(carpeta("v1/datos/viejo.pak"));
  const Fichero nuevo = juego_.fichero("nuevo.bin", "contenido nuevo");
  const Fichero cambiado = juego_.fichero("cambia.txt", "después");
  const Indice v2 = prueba::indice_de("uno", 2,
                                      {juego_.fichero("juego.bin", "ejecutable 1"),
                                       juego_.fichero("datos/igual.pak", "no cambia"),
                                       juego_.fichero("otra/carpeta/mudado.pak", "se muda"), nuevo, cambiado});
  const auto instalado = instalar(v2);
  ASSERT_TRUE(instalado.has_value()) << instalado.error();

  EXPECT_EQ(nombres_en(juego_.raiz() / "uno"), (std::vector<std::string>{"instalado.json", "v2"}));
  // Same inode: the unchanged file was hard-linked from v1, not fetched.
  EXPECT_EQ(inodo(carpeta("v2/datos/igual.pak")), igual);
  // A file whose content moved to a new path is linked from its old path in v1, because matching
  // is by digest.
  EXPECT_EQ(inodo(carpeta("v2/otra/carpeta/mudado.pak")), viejo);
  // The old path is gone because v2 holds only the paths in its own index.
  EXPECT_FALSE(fs::exists(carpeta("v2/datos/viejo.pak")));
  EXPECT_EQ(leer(carpeta("v2/cambia.txt")), "después");
  EXPECT_EQ(leer(carpeta("v2/nuevo.bin")), "contenido nuevo");
  // Requests are sorted because the order of fetches is not fixed. Only the new and the changed
  // contents are fetched; juego.bin's unchanged content comes from v1.
  std::vector<std::string> pedidas;
  for (const auto& s : juego_.servidor().solicitudes()) pedidas.push_back(s.ruta);
  std::sort(pedidas.begin(), pedidas.end());
  std::vector<std::string> esperadas = {prueba::JuegoDePrueba::ruta_objeto(nuevo),
                                        prueba::JuegoDePrueba::ruta_objeto(cambiado)};
  std::sort(esperadas.begin(), esperadas.end());
  EXPECT_EQ(pedidas, esperadas);
  EXPECT_EQ(leer(carpeta("instalado.json")), escribir_bonito(*instalado));
}

TEST_F(InstalarVersion, UnaCopiaQueFallaSeBajaEnSuLugar) {
  instalar_v1();
  // With igual.pak gone from v1, its planned copy fails when it runs, so the install must fetch it
  // instead of failing.
  fs::remove(carpeta("v1/datos/igual.pak"));
  const Fichero nuevo = juego_.fichero("nuevo.bin", "contenido nuevo");
  const Fichero igual = juego_.fichero("datos/igual.pak", "no cambia");
  const Indice v2 = prueba::indice_de("uno", 2, {juego_.fichero("juego.bin", "ejecutable 1"), igual, nuevo});
  const auto instalado = instalar(v2);
  ASSERT_TRUE(instalado.has_value()) << instalado.error();
  EXPECT_EQ(leer(carpeta("v2/datos/igual.pak")), "no cambia");
  EXPECT_EQ(leer(carpeta("v2/nuevo.bin")), "contenido nuevo");
  // The fallback fetches that content exactly once, and in all there are two requests: nuevo.bin
  // and igual.pak.
  EXPECT_EQ(juego_.servidor().solicitudes(prueba::JuegoDePrueba::ruta_objeto(igual)).size(), 1u);
  EXPECT_EQ(juego_.peticiones(), 2u);
}

TEST_F(InstalarVersion, ReinstalarElMismoCodigoNoBajaNada) {
  const Indice v1 = instalar_v1();
  const ino_t antes = inodo(carpeta("v1/datos/igual.pak"));
  // A file that is not in the index, planted in the build that is about to be reinstalled.
  escribir(carpeta("v1/ajeno.txt"), "no es del índice");

  const auto instalado = instalar(v1);
  ASSERT_TRUE(instalado.has_value()) << instalado.error();
  // Reinstalling the same code fetches nothing, and each file keeps its inode. The stray file is
  // gone because the rebuilt folder holds only what the index lists.
  EXPECT_EQ(juego_.peticiones(), 0u);
  EXPECT_EQ(nombres_en(juego_.raiz() / "uno"), (std::vector<std::string>{"instalado.json", "v1"}));
  EXPECT_EQ(inodo(carpeta("v1/datos/igual.pak")), antes);
  EXPECT_EQ(leer(carpeta("v1/juego.bin")), "ejecutable 1");
  EXPECT_FALSE(fs::exists(carpeta("v1/ajeno.txt")));
  EXPECT_EQ(leer(carpeta("instalado.json")), escribir_bonito(*instalado));
}

// Makes a file immutable while the object lives, so that not even root can
// unlink it: the stand-in for a file the system will not let go. It holds the
// file open, so it still finds the file when a rename has moved it.

// The old build's removal after the switch is clean-up: a file of it that
// cannot go (the game running from it, on Windows) fails nothing, and a later
// install removes what is left.
TEST_F(InstalarVersion, ReinstalarConLaVersionViejaBloqueadaTermina) {
  const Indice v1 = instalar_v1();
  const std::string registro = leer(carpeta("instalado.json"));
  escribir(carpeta("v1/datos/bloqueado.txt"), "no se deja quitar");
  {
    // The blocked file lives in the old v1, so that build cannot be fully removed while this
    // object lives. If immutability cannot be set, the test is skipped.
    const prueba::Inamovible bloqueado(carpeta("v1/datos/bloqueado.txt"));
    if (!bloqueado.puesto()) GTEST_SKIP() << "this file system or user cannot make a file immutable";
    const auto r = instalar(v1);
    ASSERT_TRUE(r.has_value()) << r.error();
    // The record for the same code is rewritten with the same bytes.
    EXPECT_EQ(leer(carpeta("instalado.json")), registro);
    for (const Fichero& f : v1.ficheros) {
      SCOPED_TRACE(f.ruta);
      EXPECT_TRUE(fichero_correcto(carpeta("v1") / f.ruta, f));
    }
    // The new v1 does not carry the blocked file, since it is built from the index alone.
    EXPECT_FALSE(fs::exists(carpeta("v1/datos/bloqueado.txt")));
    EXPECT_EQ(leer_instalado(juego_.raiz(), "uno"), std::optional<Instalado>(Instalado{1, "v1", v1}));
    EXPECT_EQ(juego_.peticiones(), 0u);
    // The old build that could not go is kept aside as v1.vieja, and the install still succeeds.
    EXPECT_EQ(nombres_en(juego_.raiz() / "uno"), (std::vector<std::string>{"instalado.json", "v1", "v1.vieja"}));
  }
  // Once the block is lifted, the next install removes v1.vieja.
  ASSERT_TRUE(instalar(v1).has_value());
  EXPECT_EQ(nombres_en(juego_.raiz() / "uno"), (std::vector<std::string>{"instalado.json", "v1"}));
  EXPECT_FALSE(fs::exists(carpeta("v1/datos/bloqueado.txt")));
  EXPECT_EQ(juego_.peticiones(), 0u);
}

// A game running from the installed build (started by the launcher) does not
// stop an update: the new build is switched in and recorded, the folder the
// game runs from stays, and goes once the game has ended. A reinstall, which
// would replace the very build the game runs from, is refused.
TEST_F(InstalarVersion, ConElJuegoAbiertoSeActualizaYLaVersionViejaSeQueda) {
  const fs::path fin = juego_.temporal() / "fin";
  instalar_v1();
  const Indice v2 = prueba::indice_de("uno", 2, {juego_.fichero("juego.bin", "ejecutable 2")});
  {
    // Simulates a game running from v1 until this object ends; `fin` is given to the helper for
    // that run.
    const prueba::JuegoEnMarcha abierto(carpeta("v1"), fin);
    const auto r = instalar(v2);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(leer_instalado(juego_.raiz(), "uno"), std::optional<Instalado>(*r));
    // The build in use keeps its bytes and stays next to v2, while the record already names v2.
    EXPECT_EQ(leer(carpeta("v1/juego.bin")), "ejecutable 1");
    EXPECT_EQ(nombres_en(juego_.raiz() / "uno"), (std::vector<std::string>{"instalado.json", "v1", "v2"}));
  }
  {
    // The work folder stays whole for the next attempt; the record and the
    // build the game runs from are as they were.
    const prueba::JuegoEnMarcha abierto(carpeta("v2"), fin);
    const std::string registro = leer(carpeta("instalado.json"));
    const auto r = instalar(v2);
    ASSERT_FALSE(r.has_value());
    // Reinstalling the very build the game runs from is refused with a busy error, which suggests
    // the game may be open.
    EXPECT_TRUE(prueba::con_quien_la_usa(r.error(), "no se puede quitar " + carpeta("v2").string() + ": " +
                                                         std::make_error_code(std::errc::device_or_resource_busy).message() +
                                                         " (¿está el juego abierto?)"));
    // The record and the running v2 are untouched, and the completed work folder v2.parcial is
    // kept for the next attempt.
    EXPECT_EQ(leer(carpeta("instalado.json")), registro);
    EXPECT_EQ(leer(carpeta("v2/juego.bin")), "ejecutable 2");
    EXPECT_EQ(leer(carpeta("v2.parcial/juego.bin")), "ejecutable 2");
    EXPECT_EQ(nombres_en(juego_.raiz() / "uno"),
              (std::vector<std::string>{"instalado.json", "v1", "v2", "v2.parcial"}));
  }
  // Once the game has ended, the retry succeeds and removes both v1 and the work folder.
  ASSERT_TRUE(instalar(v2).has_value());
  EXPECT_EQ(nombres_en(juego_.raiz() / "uno"), (std::vector<std::string>{"instalado.json", "v2"}));
}

// A reinstall stopped between its exchange and setting the old build aside
// leaves the build a game runs from under the work folder's name. The next
// install neither reuses nor trims it (a file the game wrote there stays):
// it goes aside like any build in use, and away once the game has ended.
TEST_F(InstalarVersion, UnTrabajoDelQueCorreUnJuegoNoSeReutiliza) {
  const Indice v1 = instalar_v1();
  // Plants a work folder that holds a full copy of v1 plus a save written by the game.
  fs::copy(carpeta("v1"), carpeta("v1.parcial"), fs::copy_options::recursive);
  escribir(carpeta("v1.parcial/partida.sav"), "del jugador");
  {
    const prueba::JuegoEnMarcha abierto(carpeta("v1.parcial"), juego_.temporal() / "fin");
    ASSERT_TRUE(instalar(v1).has_value());
    // The work folder in use is not reused as the new v1. It is moved aside whole, save file
    // included, as v1.vieja.
    EXPECT_EQ(nombres_en(juego_.raiz() / "uno"), (std::vector<std::string>{"instalado.json", "v1", "v1.vieja"}));
    EXPECT_EQ(leer(carpeta("v1.vieja/partida.sav")), "del jugador");
    for (const Fichero& f : v1.ficheros) EXPECT_TRUE(fichero_correcto(carpeta("v1") / f.ruta, f)) << f.ruta;
    EXPECT_EQ(juego_.peticiones(), 0u);
  }
  // quitar_versiones_viejas is called with the game's lock, taken here the same way an install
  // would take it; without a game folder the lock fails instead of creating one.
  const auto cerrojo = tomar_juego(juego_.raiz(), "uno", SiFalta::fallar);
  ASSERT_TRUE(cerrojo.has_value()) << cerrojo.error();
  quitar_versiones_viejas(juego_.raiz(), "uno", *cerrojo);
  // After the game has ended, clearing old builds leaves only the record and v1.
  EXPECT_EQ(nombres_en(juego_.raiz() / "uno"), (std::vector<std::string>{"instalado.json", "v1"}));
}

TEST_F(InstalarVersion, LaVersionQueEsUnEnlaceSoloPierdeElEnlace) {
  const Indice v1 = instalar_v1();
  escribir(juego_.temporal() / "fuera" / "suyo.txt", "de otro");
  // v2 already exists as a link to a folder outside the games root.
  fs::create_directory_symlink(juego_.temporal() / "fuera", carpeta("v2"));
  const Indice v2 = prueba::indice_de("uno", 2, {juego_.fichero("juego.bin", "ejecutable 1")});
  const auto r = instalar(v2);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The link is replaced by a real folder, and the file it pointed at stays untouched.
  EXPECT_FALSE(fs::is_symlink(carpeta("v2")));
  EXPECT_EQ(leer(carpeta("v2/juego.bin")), "ejecutable 1");
  EXPECT_EQ(leer(juego_.temporal() / "fuera" / "suyo.txt"), "de otro");
}

// A version folder that the record does not name yet is what an attempt
// stopped between its switch and its record leaves (a kill, or a record that
// cannot be written): a source of the next attempt, never fetched again.
TEST_F(InstalarVersion, UnaVersionSinRegistroSirveDeOrigen) {
  instalar_v1();
  const std::string registro = leer(carpeta("instalado.json"));
  const Fichero nuevo = juego_.fichero("nuevo.bin", "contenido nuevo");
  const Fichero otro = juego_.fichero("otro.bin", "otro contenido nuevo");
  const Indice v2 = prueba::indice_de("uno", 2, {juego_.fichero("juego.bin", "ejecutable 2"), nuevo, otro});
  // The record cannot be written: a folder that cannot go holds the name of
  // its new file.
  escribir(carpeta("instalado.json.nuevo/x"), "x");
  std::optional<prueba::Inamovible> bloqueado(std::in_place, carpeta("instalado.json.nuevo/x"));
  if (!bloqueado->puesto()) GTEST_SKIP() << "this file system or user cannot make a file immutable";
  const auto fallida = instalar(v2);
  // The block is lifted right after the failed attempt, so the file can be removed later.
  bloqueado.reset();
  ASSERT_FALSE(fallida.has_value());
  // The install fails only at the record step, after v2 was already switched in, which is why the
  // earlier record still stands.
  EXPECT_EQ(fallida.error(),
            "no se puede escribir " + carpeta("instalado.json.nuevo").string() + ": Operation not permitted");
  EXPECT_EQ(leer(carpeta("instalado.json")), registro);
  // Three contents were fetched: juego.bin's new bytes, nuevo.bin and otro.bin.
  EXPECT_EQ(juego_.peticiones(), 3u);
  const ino_t colocado = inodo(carpeta("v2/nuevo.bin"));
  // One file of it lost its content since, as a cut copy would.
  escribir(carpeta("v2/otro.bin"), "corto");

  fs::remove_all(carpeta("instalado.json.nuevo"));
  juego_.servidor().borrar_registro();
  // The unrecorded v2 serves as a source, but its files are checked against their digests:
  // nuevo.bin keeps its inode, while the shortened otro.bin is the one thing fetched again.
  const auto r = instalar(v2);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(juego_.servidor().solicitudes().size(), 1u);
  EXPECT_EQ(juego_.servidor().solicitudes(prueba::JuegoDePrueba::ruta_objeto(otro)).size(), 1u);
  EXPECT_EQ(inodo(carpeta("v2/nuevo.bin")), colocado);
  EXPECT_EQ(leer(carpeta("v2/otro.bin")), "otro contenido nuevo");
  EXPECT_EQ(nombres_en(juego_.raiz() / "uno"), (std::vector<std::string>{"instalado.json", "v2"}));
  EXPECT_EQ(leer_instalado(juego_.raiz(), "uno"), std::optional<Instalado>(*r));

  // A first install works the same: no record at all, the folder complete.
  fs::remove(carpeta("instalado.json"));
  juego_.servidor().borrar_registro();
  const auto otra = instalar(v2);
  ASSERT_TRUE(otra.has_value()) << otra.error();
  EXPECT_EQ(juego_.peticiones(), 0u);
  EXPECT_EQ(inodo(carpeta("v2/nuevo.bin")), colocado);
}

TEST_F(InstalarVersion, LimpiezaQuitaSoloLasCarpetasQueEmpiezanPorV) {
  // v5 and v6.parcial are leftovers of older attempts and must go.
  escribir(carpeta("v5/juego.bin"), "viejo");
  escribir(carpeta("v6.parcial/a.part"), "a medias");
  escribir(carpeta("videos/intro.mp4"), "vídeo");
  escribir(carpeta("Vieja/x"), "x");
  escribir(carpeta("vnota"), "un fichero, no una carpeta");
  const Indice v7 = prueba::indice_de("uno", 7, {juego_.fichero("juego.bin", "siete")});
  ASSERT_TRUE(instalar(v7).has_value());
  // Only folders whose name starts with a lower-case "v" are removed. "videos" goes as well,
  // "Vieja" stays because of its upper-case V, and "vnota" stays because it is a file.
  EXPECT_EQ(nombres_en(juego_.raiz() / "uno"),
            (std::vector<std::string>{"Vieja", "instalado.json", "v7", "vnota"}));
  EXPECT_EQ(leer(carpeta("Vieja/x")), "x");
}

TEST_F(InstalarVersion, FallosAntesDeLaCopiaNoCreanNadaNiAvisan) {
  struct Caso {
    std::string nombre;
    std::string juego;
    std::function<void()> preparar;
    std::string error;
  };
  const fs::path raiz = juego_.raiz();
  // "Uno" and "u" are not accepted as game ids; the third case fails when it tries to create the
  // game folder over a file.
  const std::vector<Caso> casos = {
      {"juego que no es un id", "Uno", [] {}, "no hay ningún juego «Uno»"},
      {"juego demasiado corto", "u", [] {}, "no hay ningún juego «u»"},
      {"la carpeta del juego es un fichero", "dos", [&] { escribir(raiz / "dos", "x"); },
       "no se puede crear " + (raiz / "dos").string() + ": Not a directory"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    caso.preparar();
    const auto antes = nombres_en(raiz);
    const auto r = instalar(prueba::indice_de(caso.juego, 4, {juego_.fichero("juego.bin", "x")}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), caso.error);
    // Failures before the copy phase leave the root listing unchanged, send no progress report and
    // make no request.
    EXPECT_EQ(nombres_en(raiz), antes);
    EXPECT_TRUE(avisos_.avisos().empty());
    EXPECT_EQ(juego_.peticiones(), 0u);
  }
}

TEST_F(InstalarVersion, UnaBajadaFallidaDejaLaVersionInstaladaIntacta) {
  instalar_v1();
  const std::string registro = leer(carpeta("instalado.json"));
  // Not published, so the server answers 404 for this object.
  const Fichero perdido = juego_.fichero("perdido.bin", "no está en el almacén", /*publicado=*/false);
  const Indice v2 = prueba::indice_de("uno", 2, {juego_.fichero("juego.bin", "ejecutable 2"), perdido});

  const auto r = instalar(v2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no se ha podido bajar perdido.bin (el servidor contesta 404 a " +
                           prueba::JuegoDePrueba::ruta_objeto(perdido) + ")");
  EXPECT_EQ(leer(carpeta("instalado.json")), registro);
  // The record and v1 are kept, and v2.parcial keeps what was already placed, ready for the next
  // attempt.
  EXPECT_EQ(nombres_en(juego_.raiz() / "uno"), (std::vector<std::string>{"instalado.json", "v1", "v2.parcial"}));
  EXPECT_EQ(leer(carpeta("v1/juego.bin")), "ejecutable 1");
  EXPECT_EQ(leer(carpeta("v2.parcial/juego.bin")), "ejecutable 2");
  // The closing report shows the phase of the failure.
  ASSERT_FALSE(avisos_.avisos().empty());
  // The last report names the phase that failed, and its speed is set to zero.
  EXPECT_EQ(avisos_.avisos().back().fase, "descargando");
  EXPECT_EQ(avisos_.avisos().back().velocidad, 0.0);
}

TEST_F(InstalarVersion, CancelarEnLaCopiaGuardaLoColocadoYLaSiguienteSigue) {
  instalar_v1();
  const std::string registro = leer(carpeta("instalado.json"));
  const Indice v2 = prueba::indice_de("uno", 2,
                                      {juego_.fichero("juego.bin", "ejecutable 1"),
                                       juego_.fichero("datos/igual.pak", "no cambia"),
                                       juego_.fichero("nuevo.bin", "nuevo")});
  // What an earlier attempt placed: right size, other content.
  escribir(carpeta("v2.parcial/datos/igual.pak"), "NO CAMBIA");
  const ino_t del_instalado = inodo(carpeta("v1/datos/igual.pak"));

  const Cancelacion cancelacion = nueva_cancelacion();
  // The flag is set before the install starts, so it stops at the first check inside the copy
  // phase and makes no request.
  cancelacion->store(true);
  const auto r = instalar(v2, cancelacion);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelado");
  EXPECT_EQ(juego_.peticiones(), 0u);
  EXPECT_EQ(leer(carpeta("instalado.json")), registro);
  EXPECT_EQ(nombres_en(carpeta("v2.parcial")), (std::vector<std::string>{"datos"}));
  // The copy phase had counted juego.bin (12 bytes) and igual.pak (9 bytes), which gives total 21
  // and two files.
  EXPECT_EQ(avisos_.avisos().back(),
            (Progreso{.juego = "uno", .fase = "copiando", .total = 21, .ficheros_total = 2}));

  const auto otra = instalar(v2);
  ASSERT_TRUE(otra.has_value()) << otra.error();
  // The file of the right size but other content is placed again from the
  // installed version.
  EXPECT_EQ(inodo(carpeta("v2/datos/igual.pak")), del_instalado);
  EXPECT_EQ(leer(carpeta("v2/datos/igual.pak")), "no cambia");
  EXPECT_EQ(leer(carpeta("v2/juego.bin")), "ejecutable 1");
  EXPECT_EQ(juego_.peticiones(), 1u);
}

TEST_F(InstalarVersion, CancelarEnLaBajadaGuardaElTrabajoYLaSiguienteReanuda) {
  instalar_v1();
  const std::string registro = leer(carpeta("instalado.json"));
  const std::string grande(4000, 'g');
  const Fichero pesado = juego_.fichero("pesado.bin", grande);
  const Indice v2 = prueba::indice_de("uno", 2, {juego_.fichero("juego.bin", "ejecutable 2"), pesado});
  // The host holds back all but the first 1000 bytes of the big object until
  // the flag is set; the flag is looked at with the next piece of data.
  juego_.servidor().encolar(prueba::JuegoDePrueba::ruta_objeto(pesado), {.parar_tras = 1000, .compuerta = "resto"});

  const Cancelacion cancelacion = nueva_cancelacion();
  auto en_curso = std::async(std::launch::async, [&] { return instalar(v2, cancelacion); });
  // The partial file is found under the work folder by its digest.
  const fs::path parte = ruta_de_parcial(carpeta("v2.parcial"), pesado.sha256);
  // Cancels once the first 1000 bytes of the big object and the whole small
  // one have been reported.
  const bool llegado = avisos_.esperar(
      [](const Progreso& p) { return p.fase == "descargando" && p.hecho == 1012 && p.ficheros == 1; });
  // The flag is set before the gate opens, so the next piece of data that arrives sees it.
  cancelacion->store(true);
  juego_.servidor().abrir("resto");
  ASSERT_TRUE(llegado);
  const auto r = en_curso.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelado");
  EXPECT_EQ(leer(carpeta("instalado.json")), registro);
  EXPECT_EQ(leer(carpeta("v1/juego.bin")), "ejecutable 1");
  EXPECT_EQ(leer(carpeta("v2.parcial/juego.bin")), "ejecutable 2");
  // The partial keeps exactly the bytes received before the cancel.
  EXPECT_EQ(leer(parte), grande.substr(0, 1000));
  EXPECT_EQ(avisos_.avisos().back().fase, "descargando");

  juego_.servidor().borrar_registro();
  const auto otra = instalar(v2);
  ASSERT_TRUE(otra.has_value()) << otra.error();
  EXPECT_EQ(leer(carpeta("v2/pesado.bin")), grande);
  const auto pedidas = juego_.servidor().solicitudes();
  ASSERT_EQ(pedidas.size(), 1u);
  EXPECT_EQ(pedidas[0].ruta, prueba::JuegoDePrueba::ruta_objeto(pesado));
  // The resumed attempt asks only for the rest, starting at byte 1000.
  EXPECT_EQ(pedidas[0].cabecera("Range"), "bytes=1000-");
}

TEST_F(InstalarVersion, LaBajadaCuentaUnaVezCadaContenido) {
  const Fichero compartido = juego_.fichero("a.bin", std::string(500, 'c'));
  const Fichero unico = juego_.fichero("d.bin", "solo");
  // Three paths share one 500-byte content, and d.bin adds 4 bytes.
  const Indice indice = prueba::indice_de("uno", 3,
                                          {unico, compartido, juego_.fichero("b/b.bin", std::string(500, 'c')),
                                           juego_.fichero("c.bin", std::string(500, 'c'))});
  // Holds the download phase until the ticker has reported it.
  ASSERT_TRUE(prueba::retener_hasta_fase(juego_.servidor(), prueba::JuegoDePrueba::ruta_objeto(compartido), avisos_,
                                         "descargando", [&] { return instalar(indice); })
                  .has_value());

  EXPECT_EQ(juego_.servidor().solicitudes(prueba::JuegoDePrueba::ruta_objeto(compartido)).size(), 1u);
  for (const char* ruta : {"a.bin", "b/b.bin", "c.bin"}) EXPECT_EQ(leer(carpeta("v3") / ruta), std::string(500, 'c'));
  const auto bajando = avisos_.de_fase("descargando");
  ASSERT_FALSE(bajando.empty());
  for (const Progreso& p : bajando) {
    // Each distinct content is counted once: 500 + 4 = 504 bytes across 2 files.
    EXPECT_EQ(p.total, 504u);
    EXPECT_EQ(p.ficheros_total, 2u);
  }
  for (const Progreso& p : avisos_.de_fase("copiando")) {
    // With nothing installed, the copy phase counts zero bytes and zero files.
    EXPECT_EQ(p.total, 0u);
    EXPECT_EQ(p.ficheros_total, 0u);
  }
}

}  // namespace
}  // namespace tovira
