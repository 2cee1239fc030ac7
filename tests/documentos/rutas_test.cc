#include "documentos/rutas.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovira {
namespace {

struct CasoRuta {
  std::string ruta;
  bool segura;
};

TEST(RutaRelativaSegura, AceptaYRechazaPorCadaRegla) {
  const CasoRuta casos[] = {
      // Accepted: anything that breaks none of the rules, whatever its characters.
      {"juego.exe", true},
      {"datos/mapa.bin", true},
      {"a/b/c/d/e.txt", true},
      {"...", true},
      {"..x", true},
      {"x..", true},
      {".oculto/.x", true},
      {"con", true},
      {"nul.txt/com1", true},
      {"fin. /espacio ", true},
      {"Mayúsculas/ÑANDÚ.BIN", true},
      {"~", true},
      {"~/x", true},
      {"-r", true},
      {"*?<>|\"", true},
      {"control\x01\x1f\x7f", true},
      {std::string(300, 'a') + "/" + std::string(300, 'b'), true},
      // Rule: empty.
      {"", false},
      // Rule: first byte "/".
      {"/datos", false},
      {"/", false},
      {"//x", false},
      // Rule: "\" anywhere.
      {"datos\\mapa", false},
      {"\\datos", false},
      {"datos\\", false},
      // Rule: ":" anywhere (drive letters, alternate streams).
      {"C:datos", false},
      {"C:/datos", false},
      {"mapa:flujo", false},
      {":", false},
      {"a/b:", false},
      // A NUL byte would shorten the path where the system reads it.
      {std::string("..\0x", 4), false},
      {std::string("datos/..\0/x", 11), false},
      {std::string("juego.exe\0", 10), false},
      // Rule: a component that is empty, "." or "..".
      {"datos/", false},
      {"datos//mapa", false},
      {"a/b/", false},
      {".", false},
      {"..", false},
      {"./datos", false},
      {"datos/.", false},
      {"datos/./mapa", false},
      {"datos/..", false},
      {"datos/../mapa", false},
      {"../x", false},
      // The partial downloads' folder, however a file system may fold it;
      // deeper down the name is an ordinary one.
      {".tovira-parciales", false},
      {".tovira-parciales/x", false},
      {".Tovira-Parciales/x", false},
      {".TOVIRA-PARCIALES. /x", false},
      {"datos/.tovira-parciales", true},
      {".tovira-parciales2/x", true},
      {"tovira-parciales", true},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(::testing::PrintToString(caso.ruta));
    EXPECT_EQ(ruta_relativa_segura(caso.ruta), caso.segura);
  }
}

TEST(RutaLocal, UneCadaComponenteSobreLaBase) {
  struct Caso {
    std::string base;
    std::string ruta;
    std::string esperada;
    std::vector<std::string> ultimas;  // the last components of the result
  } casos[] = {
      {"/juegos/demo", "datos/mapa.bin", "/juegos/demo/datos/mapa.bin", {"demo", "datos", "mapa.bin"}},
      {"/juegos/demo", "juego.exe", "/juegos/demo/juego.exe", {"demo", "juego.exe"}},
      {"/juegos/demo/", "a/b", "/juegos/demo/a/b", {"demo", "a", "b"}},
      {"demo", "a/.../c d", "demo/a/.../c d", {"demo", "a", "...", "c d"}},
      {"", "a/b", "a/b", {"a", "b"}},
      {"/", "x", "/x", {"/", "x"}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.base + " + " + caso.ruta);
    const std::filesystem::path base(caso.base);
    const auto local = ruta_local(base, caso.ruta);
    EXPECT_EQ(local.native(), caso.esperada);
    EXPECT_EQ(base.native(), caso.base);
    std::vector<std::string> componentes;
    for (const auto& c : local) componentes.push_back(c.string());
    ASSERT_GE(componentes.size(), caso.ultimas.size());
    EXPECT_EQ(std::vector<std::string>(componentes.end() - static_cast<std::ptrdiff_t>(caso.ultimas.size()),
                                       componentes.end()),
              caso.ultimas);
  }
}

}  // namespace
}  // namespace tovira
