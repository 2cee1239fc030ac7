/*
 * Tests of the rules for published addons and of their records. A table of names is checked
 * against nombre_de_addon_valido, and a table of whole entries against the exact first-failure
 * text of validar_addon. Catalogue JSON is then read back with leer_de_bytes to check defaults and
 * required members, and an entry and an installed addon are written out to check member order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addons/registros_addons.h"

namespace tovira {
namespace {

// Sixty-four lower-case hex digits, the form the tables accept for a file's SHA-256; the "sha
// mayúsculas", "sha 63" and "sha 65" rows are each one step away from it.
const std::string digesto(64, 'a');

TEST(NombreDeAddon, Regla) {
  struct Caso {
    std::string nombre;
    bool vale;
  };
  // As the table expects, a name is 2 to 48 characters long and starts with a letter. Later
  // characters may be ASCII letters, digits, '-', '.' or '_', so a space, a slash, a backslash, an
  // embedded NUL or a non-ASCII letter each make it fail.
  const std::vector<Caso> casos = {
      {"Ab", true},          {"A-b.c_9", true},       {std::string(48, 'x'), true},
      {"A", false},          {std::string(49, 'x'), false}, {"9ab", false},
      {"-ab", false},        {"_ab", false},          {".ab", false},
      {"a b", false},        {"añadido", false},      {"a/b", false},
      {"a\\b", false},       {"", false},             {std::string("a\0b", 3), false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(nombre_de_addon_valido(c.nombre), c.vale);
  }
}

// Title and version are fixed and non-empty, so each row varies only the files and, when needed,
// the name.
AddonPublicado addon(std::vector<Fichero> ficheros, std::string nombre = "MiAddon") {
  AddonPublicado a;
  a.nombre = std::move(nombre);
  a.titulo = "t";
  a.version = "1";
  a.ficheros = std::move(ficheros);
  return a;
}

Fichero fichero(std::string ruta, std::uint64_t bytes = 1, std::string sha = digesto) {
  return {std::move(ruta), bytes, std::move(sha)};
}

// Gives n files in all, the first always the .toc; n of 0 still gives that one file, since the
// loop starts at 1.
std::vector<Fichero> muchos(std::size_t n) {
  std::vector<Fichero> v{fichero("MiAddon.toc")};
  for (std::size_t i = 1; i < n; ++i) v.push_back(fichero("f" + std::to_string(i) + ".lua"));
  return v;
}

// The rows fix the order of checks. The name comes first, even with no files, then the file count
// (1 to 200). Then each file in order, where a bad one wins over a later duplicate, so "primero
// decide" reports the first file. A .toc named after the addon is required only at the top level,
// in any letter case.
TEST(ValidarAddon, TextoDelPrimerFallo) {
  struct Caso {
    std::string nombre;
    AddonPublicado addon;
    std::string error;  // "" when valid
  };
  // 196 + 4 = 200 characters, the longest path accepted; prefixing "a" makes 201, which fails.
  const std::string largo200 = std::string(196, 'a') + ".lua";
  const std::vector<Caso> casos = {
      {"valido", addon({fichero("MiAddon.toc"), fichero("Sub/a.b.lua"), fichero("Textos (2)/a+b.lua")}), ""},
      {"toc en otra caja", addon({fichero("miaddon.TOC")}), ""},
      {"nombre malo sin ficheros", addon({}, "9mal"), "«9mal» no vale como nombre de addon"},
      {"sin ficheros", addon({}), "MiAddon: el número de ficheros no es válido"},
      {"201 ficheros", addon(muchos(201)), "MiAddon: el número de ficheros no es válido"},
      {"200 ficheros", addon(muchos(200)), ""},
      {"ruta de 200", addon({fichero("MiAddon.toc"), fichero(largo200)}), ""},
      {"ruta de 201", addon({fichero("MiAddon.toc"), fichero("a" + largo200)}),
       "MiAddon: «a" + largo200 + "» no es válido"},
      {"componente oculto", addon({fichero("MiAddon.toc"), fichero("Sub/.oculto.lua")}),
       "MiAddon: «Sub/.oculto.lua» no es válido"},
      {".git en medio", addon({fichero("MiAddon.toc"), fichero("a/.git/b")}), "MiAddon: «a/.git/b» no es válido"},
      {"dos puntos", addon({fichero("MiAddon.toc"), fichero("c:a.lua")}), "MiAddon: «c:a.lua» no es válido"},
      {"barra invertida", addon({fichero("MiAddon.toc"), fichero("a\\b.lua")}), "MiAddon: «a\\b.lua» no es válido"},
      {"almohadilla", addon({fichero("MiAddon.toc"), fichero("a#b.lua")}), "MiAddon: «a#b.lua» no es válido"},
      {"no ascii", addon({fichero("MiAddon.toc"), fichero("á.lua")}), "MiAddon: «á.lua» no es válido"},
      {"subida", addon({fichero("MiAddon.toc"), fichero("../x.lua")}), "MiAddon: «../x.lua» no es válido"},
      {"sha mayúsculas", addon({fichero("MiAddon.toc", 1, std::string(64, 'A'))}), "MiAddon: «MiAddon.toc» no es válido"},
      {"sha 63", addon({fichero("MiAddon.toc", 1, std::string(63, 'a'))}), "MiAddon: «MiAddon.toc» no es válido"},
      {"sha 65", addon({fichero("MiAddon.toc", 1, std::string(65, 'a'))}), "MiAddon: «MiAddon.toc» no es válido"},
      {"2 MiB", addon({fichero("MiAddon.toc", 2'097'152)}), ""},
      {"2 MiB y uno", addon({fichero("MiAddon.toc", 2'097'153)}), "MiAddon: «MiAddon.toc» no es válido"},
      {"repetido", addon({fichero("MiAddon.toc"), fichero("Sub/Uno.lua"), fichero("sub/uno.LUA")}),
       "MiAddon: «sub/uno.LUA» está repetido"},
      {"malo y repetido", addon({fichero("MiAddon.toc"), fichero("MiAddon.toc", 1, "x")}),
       "MiAddon: «MiAddon.toc» no es válido"},
      {"primero decide", addon({fichero("MiAddon.toc", 1, "x"), fichero("a#b")}), "MiAddon: «MiAddon.toc» no es válido"},
      {"toc en carpeta", addon({fichero("Sub/MiAddon.toc")}), "MiAddon: falta MiAddon.toc"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const auto r = validar_addon(c.addon);
    // An empty expected text means success, so a successful result is compared as "".
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

// The input has no "interfaz", "resumen" or "descargas" and an unknown member "otro"; reading must
// still succeed, with zeros and empty strings for the missing members.
TEST(RegistrosAddons, LecturaConValoresPorDefectoYRequeridos) {
  const auto leido = leer_de_bytes<CatalogoAddons>(R"({"formato":"f","objetos":"o","addons":[
      {"nombre":"A1","titulo":"T","version":"2","ficheros":[{"ruta":"A1.toc","bytes":3,"sha256":"s"}],"otro":1}]})");
  ASSERT_TRUE(leido) << leido.error();
  EXPECT_EQ(leido->interfaz, 0u);
  ASSERT_EQ(leido->addons.size(), 1u);
  const AddonPublicado& a = leido->addons[0];
  EXPECT_EQ(a.resumen, "");
  EXPECT_EQ(a.descargas, 0u);
  EXPECT_EQ(a.ficheros, (std::vector<Fichero>{{"A1.toc", 3, "s"}}));
  // A missing required field of one entry makes the whole document unreadable.
  for (const char* falta : {"titulo", "version", "ficheros"}) {
    SCOPED_TRACE(falta);
    // Each pass starts from an entry with every required member and removes just one, so each
    // failure is due to that member alone.
    nlohmann::json j = {{"nombre", "A1"}, {"titulo", "T"}, {"version", "2"}, {"ficheros", nlohmann::json::array()}};
    j.erase(falta);
    nlohmann::json doc = {{"formato", "f"}, {"objetos", "o"}, {"addons", {j}}};
    EXPECT_FALSE(leer_de_bytes<CatalogoAddons>(doc.dump()));
  }
  // The page's form: eleven members in order.
  EXPECT_EQ(escribir_compacto(a),
            R"({"nombre":"A1","titulo":"T","resumen":"","autor":"","version":"2","interfaz":0,"actualizado":"",)"
            R"("descargas":0,"bytes":0,"ficha":"","ficheros":[{"ruta":"A1.toc","bytes":3,"sha256":"s"}]})");
  // The aggregate's fields are nombre, titulo, version, notas and del_lanzador, in the order the
  // JSON writes them.
  EXPECT_EQ(a_json(AddonInstalado{"A", "T", "1", "n", true}).dump(),
            R"({"nombre":"A","titulo":"T","version":"1","notas":"n","del_lanzador":true})");
}

}  // namespace
}  // namespace tovira
