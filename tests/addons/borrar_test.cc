#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "addons/borrar.h"
#include "addons/registro.h"
#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using prueba::escribir;

TEST(BorrarFicheros, CarpetasVaciasDeAbajoArriba) {
  struct Caso {
    std::string nombre;
    std::vector<std::string> existen;  // files under the base before
    std::vector<std::string> rutas;
    std::vector<std::string> quedan;  // what exists under the work folder after ("base" itself included)
  };
  const std::vector<Caso> casos = {
      {"todo fuera", {"a/b/c.lua", "a/d.lua"}, {"a/b/c.lua", "a/d.lua"}, {}},
      {"fichero del jugador", {"a/b/c.lua", "a/d.lua", "a/mio.txt"}, {"a/b/c.lua", "a/d.lua"},
       {"base", "base/a", "base/a/mio.txt"}},
      {"lista vacía", {}, {}, {"base"}},
      {"ficheros ya borrados", {}, {"a/b/c.lua"}, {}},
      {"ruta insegura", {}, {"../fuera.txt"}, {"base", "fuera.txt"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    prueba::CarpetaTemporal t;
    const fs::path base = t.ruta() / "base";
    fs::create_directories(base);
    escribir(t.ruta() / "fuera.txt", "x");
    for (const auto& r : c.existen) escribir(base / r, "x");
    if (c.nombre == "ficheros ya borrados") fs::create_directories(base / "a" / "b");
    borrar_ficheros(base, c.rutas);
    std::vector<std::string> quedan;
    for (const auto& e : fs::recursive_directory_iterator(t.ruta())) {
      const std::string r = fs::relative(e.path(), t.ruta()).string();
      if (r != "fuera.txt") quedan.push_back(r);
    }
    std::sort(quedan.begin(), quedan.end());
    std::vector<std::string> esperadas = c.quedan;
    std::erase(esperadas, "fuera.txt");
    EXPECT_EQ(quedan, esperadas);
    EXPECT_TRUE(fs::exists(t.ruta() / "fuera.txt"));
  }
}

// The folders are the player's, links included: the listed files are
// deleted where a link leads, the folders they leave empty there go too, but
// a link is never removed as a folder, so what it points to stays (empty);
// a listed file that is a link goes as a link. What is not listed stays.
TEST(BorrarFicheros, AtravesDeLosEnlacesDelJugadorSoloLoListado) {
  struct Caso {
    std::string nombre;
    std::string enlace;  // below the work folder, pointing to "fuera"
    std::vector<std::string> rutas;
    std::vector<std::string> quedan_fuera;  // what is left in "fuera" after
    bool enlace_queda;
  };
  const std::vector<Caso> casos = {
      {"la base", "base", {"a.lua", "s/b.lua"}, {"mio.txt", "s", "s/a.lua", "s/s", "s/s/b.lua"}, true},
      {"una carpeta", "base/s", {"s/a.lua", "s/s/b.lua"}, {"a.lua", "mio.txt", "s", "s/b.lua"}, true},
      {"toda la carpeta", "base/s", {"s/a.lua", "s/b.lua", "s/s/b.lua"}, {"a.lua", "mio.txt", "s"}, true},
      {"el fichero", "base/a.lua", {"a.lua"}, {"a.lua", "mio.txt", "s", "s/a.lua", "s/b.lua", "s/s", "s/s/b.lua"},
       false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    prueba::CarpetaTemporal t;
    const fs::path fuera = t.ruta() / "fuera";
    for (const char* r : {"a.lua", "mio.txt", "s/a.lua", "s/b.lua", "s/s/b.lua"}) escribir(fuera / r, "x");
    fs::create_directories(t.ruta() / "base");
    fs::remove(t.ruta() / c.enlace);
    fs::create_directories((t.ruta() / c.enlace).parent_path());
    const fs::path a_donde = c.enlace == "base/a.lua" ? fuera / "a.lua" : c.enlace == "base/s" ? fuera / "s" : fuera;
    fs::create_symlink(a_donde, t.ruta() / c.enlace);
    borrar_ficheros(t.ruta() / "base", c.rutas);
    std::vector<std::string> quedan;
    for (const auto& e : fs::recursive_directory_iterator(fuera)) quedan.push_back(fs::relative(e.path(), fuera));
    std::sort(quedan.begin(), quedan.end());
    EXPECT_EQ(quedan, c.quedan_fuera);
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(t.ruta() / c.enlace)), c.enlace_queda);
  }
}

TEST(BorrarAddon, SoloLoQuePusoElLanzador) {
  prueba::CarpetaTemporal docs;
  const fs::path addons = docs.ruta() / "AddOns";
  escribir(addons / "MiAddon" / "MiAddon.toc", "x");
  escribir(addons / "MiAddon" / "Sub" / "a.lua", "x");
  escribir(addons / "Suelto" / "Suelto.toc", "x");
  escribir(addons / "Vaciado" / "otro.txt", "x");
  Registro r;
  const std::string sha(64, 'c');
  r.addons["MiAddon"] = {"1", {{"MiAddon.toc", 1, sha}, {"Sub/a.lua", 1, sha}}};
  r.addons["Vaciado"] = {"1", {{"Vaciado.toc", 1, sha}}};
  ASSERT_TRUE(guardar_registro(docs.ruta(), r));

  const std::string texto_ajeno =
      " no lo ha puesto el lanzador: si quieres quitarlo, bórralo desde la carpeta AddOns";
  for (const char* nombre : {"miaddon", "Suelto"}) {
    SCOPED_TRACE(nombre);
    const auto res = borrar_addon(docs.ruta(), nombre);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), std::string("«") + nombre + "»" + texto_ajeno);
  }
  EXPECT_TRUE(fs::exists(addons / "MiAddon" / "Sub" / "a.lua"));
  EXPECT_TRUE(fs::exists(addons / "Suelto" / "Suelto.toc"));

  ASSERT_TRUE(borrar_addon(docs.ruta(), "MiAddon"));
  EXPECT_FALSE(fs::exists(addons / "MiAddon"));
  // Its files were already gone: the entry still goes; the player's file stays.
  ASSERT_TRUE(borrar_addon(docs.ruta(), "Vaciado"));
  EXPECT_TRUE(fs::exists(addons / "Vaciado" / "otro.txt"));
  EXPECT_TRUE(leer_registro(docs.ruta()).addons.empty());
  EXPECT_TRUE(fs::exists(addons));
}

}  // namespace
}  // namespace tovira
