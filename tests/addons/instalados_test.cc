/*
 * Tests how installed add-ons are found and described. quitar_colores strips colour escapes from
 * text, and leer_toc takes title, version and notes from the header lines of a ".toc" file.
 * addons_instalados scans the AddOns folder under a documents folder, and menor_por_nombre gives
 * the order of its list. The Escaneo fixture builds each scan case inside a fresh temporary
 * documents folder, so cases never see each other's folders.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <vector>

#include "addons/instalados.h"
#include "addons/registro.h"
#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;

// By the table, "|c" plus eight hex digits and a bare "|r" are removed, while "||" becomes one
// "|". Anything short of that stays as typed. For example, "|c1234567g" is kept whole because its
// eighth character is not a hex digit.
TEST(QuitarColores, Escapes) {
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"|cff00ff00Verde|r Mod", "Verde Mod"},
      {"||r", "|"},
      {"a|cff00ff0", "a|cff00ff0"},        // seven digits, then the end
      {"|cFF00FF00x", "x"},                 // capital hexadecimal digits count
      {"|Cff00ff00x|R", "|Cff00ff00x|R"},   // only small c and r start an escape
      {"fin|", "fin|"},
      {"|x|c12345678|c12345678y", "|xy"},
      {"|c1234567g", "|c1234567g"},
  };
  for (const auto& [entrada, salida] : casos) {
    // Names the input in any failure, so the case at fault shows without counting rows.
    SCOPED_TRACE(entrada);
    EXPECT_EQ(quitar_colores(entrada), salida);
  }
}

// Expected DatosToc is title, version, notes in that order. The key ignores letter case, and the
// spaces after "##" and around the colon are optional. The first non-empty Title wins, so "Title:"
// then "Otro" gives "Otro", and "Uno" then "Dos" gives "Uno". A single "#", a missing colon or a
// suffixed key such as "Title-esES" gives nothing. The value keeps any later colon, as in "a: b".
TEST(LeerToc, LineasDeCabecera) {
  struct Caso {
    std::string toc;
    DatosToc datos;
  };
  const std::vector<Caso> casos = {
      {"## Title: |cff00ff00Verde|r Mod\n## Version: 1.2\n## Notes: a: b\n", {"Verde Mod", "1.2", "a: b"}},
      {"## Title:\n## Title: Otro", {"Otro", "", ""}},
      {"## Title: Uno\n## Title: Dos\n", {"Uno", "", ""}},
      {"## title: x\n", {"x", "", ""}},
      {"##TITLE:x", {"x", "", ""}},
      {"# Title: x\nTitle: y\n## Title z\n## Title-esES: w\n", {"", "", ""}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF## Title: Bom\r\n## Version: 2\r\n", {"Bom", "2", ""}},
      {"\xEF\xBB\xBF ## Title: x\n", {"", "", ""}},  // white space after the mark is not removed again
      {"\xE2\x80\x83 ## Title : \xC2\xA0 x |r \n", {"x", "", ""}},  // Unicode white space at both ends
      {"texto\n\n## Notes: n\n", {"", "", "n"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.toc);
    EXPECT_EQ(leer_toc(c.toc), c.datos);
  }
}

// carpeta_con_toc writes AddOns/<nombre>/<nombre>.toc, the layout a scan accepts. docs_ is created
// anew for each test.
class Escaneo : public ::testing::Test {
 protected:
  void carpeta_con_toc(const std::string& nombre, const std::string& toc) {
    prueba::escribir(addons() / nombre / (nombre + ".toc"), toc);
  }
  fs::path addons() const { return docs_.ruta() / "AddOns"; }
  std::vector<std::string> nombres() const {
    std::vector<std::string> r;
    for (const auto& a : addons_instalados(docs_.ruta())) r.push_back(a.nombre);
    return r;
  }
  prueba::CarpetaTemporal docs_;
};

// A missing AddOns folder is an empty list, not an error.
TEST_F(Escaneo, SinCarpetaAddOnsNoHayNada) { EXPECT_TRUE(addons_instalados(docs_.ruta()).empty()); }

// Only folders with an allowed name and a readable same-named ".toc" count. "con espacio" fails on
// its name, "Roto" on its undecodable title, SinToc on its missing file, and the loose files are
// not folders. The linked "Enlace" is followed. An empty title falls back to the folder name, as
// with Alfa. The order ignores case: Alfa, alfa2, beta, Enlace.
TEST_F(Escaneo, SoloCarpetasConNombreValidoYTocLegible) {
  carpeta_con_toc("beta", "## Title: B\n");
  carpeta_con_toc("Alfa", "## Version: 3\n## Notes: n\n");
  carpeta_con_toc("alfa2", "");
  carpeta_con_toc("con espacio", "## Title: x\n");
  carpeta_con_toc("Roto", "## Title: \xFF\n");
  fs::create_directories(addons() / "SinToc");
  prueba::escribir(addons() / "Fichero", "x");
  prueba::escribir(addons() / "Fichero.toc", "## Title: x\n");
  prueba::escribir(docs_.ruta() / "fuera" / "Enlace.toc", "## Title: E\n");
  fs::create_directory_symlink(docs_.ruta() / "fuera", addons() / "Enlace");

  const auto lista = addons_instalados(docs_.ruta());
  const std::vector<AddonInstalado> esperada = {
      {"Alfa", "Alfa", "3", "n", false},
      {"alfa2", "alfa2", "", "", false},
      {"beta", "B", "", "", false},
      {"Enlace", "E", "", "", false},
  };
  EXPECT_EQ(lista, esperada);
}

// A ".toc" that is not a readable regular file (a FIFO, a link to a device,
// a folder) leaves its add-on out, and the scan never waits on it.
TEST_F(Escaneo, UnTocQueNoEsUnFicheroSeSalta) {
  carpeta_con_toc("Bueno", "## Title: B\n");
  for (const char* nombre : {"Fifo", "Cero", "Carpeta", "FifoEnlazado"}) fs::create_directories(addons() / nombre);
  const fs::path fifo = addons() / "Fifo" / "Fifo.toc";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", addons() / "Cero" / "Cero.toc");
  fs::create_directories(addons() / "Carpeta" / "Carpeta.toc");
  const fs::path otro = docs_.ruta() / "otro-fifo";
  ASSERT_EQ(::mkfifo(otro.c_str(), 0644), 0);
  fs::create_symlink(otro, addons() / "FifoEnlazado" / "FifoEnlazado.toc");

  // The scan runs on its own thread, so a scan stuck on a FIFO shows as a timeout instead of
  // hanging the suite.
  auto futuro = std::async(std::launch::async, [&] { return addons_instalados(docs_.ruta()); });
  if (futuro.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
    ADD_FAILURE() << "el escaneo se ha quedado esperando";
    // A writer that comes and goes lets a reader waiting on a FIFO on.
    do {
      for (const fs::path& f : {fifo, otro}) {
        // O_NONBLOCK keeps this open from waiting in turn. Opening and closing gives a blocked
        // reader end-of-file.
        const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    } while (futuro.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout);
  }
  const std::vector<AddonInstalado> esperada = {{"Bueno", "B", "", "", false}};
  EXPECT_EQ(futuro.get(), esperada);
}

// The registry's "MiAddon" does not mark the folder "miaddon": the match is case-sensitive, so
// only Otro is del_lanzador. miaddon still sorts first.
TEST_F(Escaneo, DelLanzadorPorNombreExacto) {
  carpeta_con_toc("miaddon", "");
  carpeta_con_toc("Otro", "");
  Registro r;
  r.addons["MiAddon"] = {"1", {}};
  r.addons["Otro"] = {"1", {}};
  ASSERT_TRUE(guardar_registro(docs_.ruta(), r));
  const auto lista = addons_instalados(docs_.ruta());
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0].nombre, "miaddon");
  EXPECT_FALSE(lista[0].del_lanzador);
  EXPECT_TRUE(lista[1].del_lanzador);
}

// The comparison ignores letter case, a prefix comes first, equal names under folding are not
// less, and '_' is compared against the folded 'b'.
TEST(MenorPorNombre, SinDistinguirCajaYPrefijoPrimero) {
  auto a = [](std::string n) { return AddonInstalado{std::move(n)}; };
  EXPECT_TRUE(menor_por_nombre(a("Alfa"), a("alfa2")));
  EXPECT_FALSE(menor_por_nombre(a("alfa"), a("ALFA")));
  EXPECT_TRUE(menor_por_nombre(a("a_b"), a("aB")) == ('_' < 'b'));
  EXPECT_TRUE(menor_por_nombre(a("Z"), a("\xC3\xA1")));  // bytes above 127 sort last
}

}  // namespace
}  // namespace tovira
