/*
 * Tests where the documents folder is taken from and how the add-on registry under it is stored.
 * carpeta_documentos takes TOVIRA_DOCUMENTOS as it stands, else the desktop's documents folder,
 * else HOME/Documents, and then appends the game folder. guardar_registro writes
 * Lanzador/addons.json.nuevo and renames it over addons.json. leer_registro never fails and leaves
 * the file as it found it. VariableTemporal fixes each environment variable for one case, and
 * nullopt unsets it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "addons/registro.h"
#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"
#include "comun/inamovible.h"
#include "plataforma/entorno_temporal.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using prueba::escribir;
using prueba::leer;
using prueba::VariableTemporal;

// 64 lowercase hex characters, a digest the registry keeps. The "Mayus" case uses uppercase 'B'
// and is dropped.
const std::string sha(64, 'b');

// The own variable wins even when empty or relative, and even with ventana. A value that is not
// valid Unicode is passed over for HOME. With neither variable set, or with a bad HOME, the error
// text is returned, and the bad byte is shown replaced.
TEST(CarpetaDocumentos, VariablePropiaHomeYErrores) {
  struct Caso {
    std::optional<std::string> propia;
    std::optional<std::string> casa;
    ServicioDeCarpetas servicio;
    std::string esperado;  // path, or "!" + error text
  };
  const std::vector<Caso> casos = {
      {"/x/docs", "/h", ServicioDeCarpetas::ninguno, "/x/docs"},
      {"", "/h", ServicioDeCarpetas::ninguno, ""},
      {"rel/", std::nullopt, ServicioDeCarpetas::ventana, "rel/"},
      {"/x/\xFF", "/h", ServicioDeCarpetas::ninguno, "/h/Documents/World of Selmora"},
      {std::nullopt, "/h", ServicioDeCarpetas::ninguno, "/h/Documents/World of Selmora"},
      {std::nullopt, std::nullopt, ServicioDeCarpetas::ninguno, "!environment variable not found"},
      {std::nullopt, "/h\xFF", ServicioDeCarpetas::ninguno,
       "!environment variable was not valid unicode: \"/h\xEF\xBF\xBD\""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.esperado);
    VariableTemporal propia("TOVIRA_DOCUMENTOS", c.propia);
    VariableTemporal casa("HOME", c.casa);
    const auto r = carpeta_documentos(c.servicio);
    EXPECT_EQ(r ? r->string() : "!" + r.error(), c.esperado);
  }
}

// With ventana, user-dirs.dirs under XDG_CONFIG_HOME gives the documents folder with $HOME
// expanded. The resulting path is only computed; nothing is created.
TEST(CarpetaDocumentos, ConVentanaUsaLaCarpetaDeDocumentos) {
  prueba::CarpetaTemporal casa;
  VariableTemporal propia("TOVIRA_DOCUMENTOS", std::nullopt);
  VariableTemporal home("HOME", casa.ruta().string());
  VariableTemporal config("XDG_CONFIG_HOME", (casa.ruta() / "cfg").string());
  escribir(casa.ruta() / "cfg" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  const auto r = carpeta_documentos(ServicioDeCarpetas::ventana);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, casa.ruta() / "Docs" / "World of Selmora");
  EXPECT_FALSE(fs::exists(*r));
}

// A missing file reads as an empty Registro. Keys are written in byte order, so "Zeta" (uppercase
// sorts low) precedes "alfa", which precedes its extension "alfa-2". Files nest as indented
// objects, and no ".nuevo" is left after a save.
TEST(Registro, GuardarYLeerConOrdenYFormato) {
  prueba::CarpetaTemporal docs;
  EXPECT_EQ(leer_registro(docs.ruta()), Registro{});
  ASSERT_TRUE(guardar_registro(docs.ruta(), Registro{}));
  EXPECT_EQ(leer(ruta_registro(docs.ruta())), "{\n  \"addons\": {}\n}");

  Registro r;
  r.addons["alfa-2"] = {"2", {}};
  r.addons["alfa"] = {"1", {{"a.lua", 3, sha}}};
  r.addons["Zeta"] = {"3", {}};
  ASSERT_TRUE(guardar_registro(docs.ruta(), r));
  const std::string texto = leer(ruta_registro(docs.ruta()));
  EXPECT_LT(texto.find("\"Zeta\""), texto.find("\"alfa\""));
  EXPECT_LT(texto.find("\"alfa\""), texto.find("\"alfa-2\""));
  EXPECT_NE(texto.find("{\n          \"ruta\": \"a.lua\",\n          \"bytes\": 3,\n"), std::string::npos) << texto;
  EXPECT_FALSE(fs::exists(docs.ruta() / "Lanzador" / "addons.json.nuevo"));
  EXPECT_EQ(leer_registro(docs.ruta()), r);
}

TEST(Registro, LecturaQueNoFalla) {
  const std::string bueno = R"("Bueno":{"version":"1","ficheros":[{"ruta":"x/300","bytes":99999999,"sha256":")" + sha + R"("}]})";
  struct Caso {
    std::string nombre;
    std::string texto;
    std::vector<std::string> quedan;
  };
  // Whole-file faults empty the registry: broken JSON, bad UTF-8, a leading mark, "addons" missing
  // or repeated, or any entry lacking a field or with a mistyped one, as in "sin version". Faults
  // in names, paths or digests drop only that entry. An empty version is kept, and huge byte
  // counts are accepted.
  const std::vector<Caso> casos = {
      {"json roto", "{\"addons\":", {}},
      {"no utf-8", "{\"addons\":{\"A\xFF\":{\"version\":\"1\",\"ficheros\":[]}}}", {}},
      {"marca de orden", "\xEF\xBB\xBF{\"addons\":{}}", {}},
      {"sin addons", "{}", {}},
      {"addons dos veces", "{\"addons\":{},\"addons\":{}}", {}},
      {"sin version", "{\"addons\":{" + bueno + ",\"Otro\":{\"ficheros\":[]}}}", {}},
      {"bytes como texto",
       "{\"addons\":{\"Otro\":{\"version\":\"1\",\"ficheros\":[{\"ruta\":\"a\",\"bytes\":\"1\",\"sha256\":\"" + sha + "\"}]}}}",
       {}},
      {"se quitan solo los malos",
       "{\"addons\":{" + bueno + ",\"mi addon\":{\"version\":\"1\",\"ficheros\":[]}," +
           "\"Subida\":{\"version\":\"1\",\"ficheros\":[{\"ruta\":\"../x\",\"bytes\":1,\"sha256\":\"" + sha + "\"}]}," +
           "\"Mayus\":{\"version\":\"1\",\"ficheros\":[{\"ruta\":\"a\",\"bytes\":1,\"sha256\":\"" + std::string(64, 'B') + "\"}]}," +
           "\"Vacio\":{\"version\":\"\",\"ficheros\":[]}}}  \n",
       {"Bueno", "Vacio"}},
      {"nombre repetido: vale el último",
       "{\"addons\":{\"Dos\":{\"version\":\"1\",\"ficheros\":[]},\"Dos\":{\"version\":\"2\",\"ficheros\":[]}}}",
       {"Dos"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    prueba::CarpetaTemporal docs;
    escribir(ruta_registro(docs.ruta()), c.texto);
    const Registro r = leer_registro(docs.ruta());
    std::vector<std::string> quedan;
    for (const auto& [nombre, puesto] : r.addons) quedan.push_back(nombre);
    EXPECT_EQ(quedan, c.quedan);
    // For a repeated name, the later value, "2", is the one read.
    if (r.addons.contains("Dos")) {
      EXPECT_EQ(r.addons.at("Dos").version, "2");
    }
    // Reading never rewrites the file, even when it drops entries.
    EXPECT_EQ(leer(ruta_registro(docs.ruta())), c.texto);  // untouched
  }
}

TEST(Registro, FallosAlGuardar) {
  prueba::CarpetaTemporal docs;
  // Lanzador is a file: it cannot be created as a folder.
  escribir(docs.ruta() / "a" / "Lanzador", "x");
  // Lanzador exists as a file, so the folder cannot be created and the save fails before writing.
  auto r = guardar_registro(docs.ruta() / "a", Registro{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no se puede crear " + (docs.ruta() / "a" / "Lanzador").string() + ": Not a directory");

  // addons.json.nuevo is a folder: it goes, with what is in it, and the
  // registry is saved; one that cannot go fails the write, addons.json stays.
  escribir(ruta_registro(docs.ruta() / "b"), "viejo");
  const fs::path nuevo = docs.ruta() / "b" / "Lanzador" / "addons.json.nuevo";
  escribir(nuevo / "x", "x");
  // A folder in the way at ".nuevo" is removed with its contents, and the save then succeeds.
  EXPECT_TRUE(guardar_registro(docs.ruta() / "b", Registro{}));
  EXPECT_EQ(leer_registro(docs.ruta() / "b"), Registro{});
  escribir(ruta_registro(docs.ruta() / "b"), "viejo");
  escribir(nuevo / "x", "x");
  {
    // The locked-file check runs only when puesto() reports the lock was set. The failure then
    // surfaces at writing ".nuevo", and the old addons.json keeps "viejo".
    const prueba::Inamovible bloqueado(nuevo / "x");
    if (bloqueado.puesto()) {
      r = guardar_registro(docs.ruta() / "b", Registro{});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "no se puede escribir " + nuevo.string() + ": Operation not permitted");
      EXPECT_EQ(leer(ruta_registro(docs.ruta() / "b")), "viejo");
    }
  }

  // addons.json is a non-empty folder: the rename fails and .nuevo stays.
  fs::create_directories(ruta_registro(docs.ruta() / "c") / "x");
  // The rename over a non-empty folder fails with "Is a directory", and the finished ".nuevo" is
  // left behind.
  r = guardar_registro(docs.ruta() / "c", Registro{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no se puede guardar " + ruta_registro(docs.ruta() / "c").string() + ": Is a directory");
  EXPECT_TRUE(fs::exists(docs.ruta() / "c" / "Lanzador" / "addons.json.nuevo"));
}

// A save never writes through a link at its own ".nuevo" file: the link is
// replaced by the new file (what it points to keeps its content). Lanzador
// is the player's folder: a link there is followed.
TEST(Registro, GuardarNoSigueSuPropioNuevoPeroSiLanzador) {
  prueba::CarpetaTemporal t;
  const fs::path fuera = t.ruta() / "fuera";
  escribir(fuera / "ajeno.json", "ajeno");
  Registro r;
  r.addons["Uno"] = {"1", {{"Uno.toc", 3, sha}}};

  const fs::path docs = t.ruta() / "docs";
  escribir(ruta_registro(docs), "viejo");
  // A link sits where ".nuevo" goes. The save replaces the link, so the outside file keeps
  // "ajeno", and addons.json ends as a regular file.
  fs::create_symlink(fuera / "ajeno.json", docs / "Lanzador" / "addons.json.nuevo");
  ASSERT_TRUE(guardar_registro(docs, r));
  EXPECT_EQ(leer(fuera / "ajeno.json"), "ajeno");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ruta_registro(docs))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(docs / "Lanzador" / "addons.json.nuevo")));
  EXPECT_EQ(leer_registro(docs).addons, r.addons);

  const fs::path otra = t.ruta() / "otra";
  fs::create_directories(otra);
  // Lanzador itself is a link to fuera. The save follows it, writing fuera/addons.json, and the
  // link stays a link.
  fs::create_directory_symlink(fuera, otra / "Lanzador");
  const auto guardado = guardar_registro(otra, r);
  ASSERT_TRUE(guardado) << guardado.error();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(otra / "Lanzador")));
  EXPECT_EQ(leer_registro(otra).addons, r.addons);
  EXPECT_EQ(leer(fuera / "ajeno.json"), "ajeno");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fuera / "addons.json")));
}

}  // namespace
}  // namespace tovira
