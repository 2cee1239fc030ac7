// The console install test when the check after a good install fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "extremo/escenario.h"

namespace tovira::prueba {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Gives the published document at `ruta` another `juego`.
void cambiar_juego(const fs::path& ruta, const std::string& juego) {
  Json documento = Json::parse(leer(ruta));
  documento["juego"] = juego;
  escribir(ruta, documento.dump());
}

class ConsolaComprobar : public Escenario {};

// The install names the game's folder after the documents' `juego` and the
// check looks under the catalogue id: documents that name another game send
// the build where the check does not find it, so a good install is followed
// by a failed check.
TEST_F(ConsolaComprobar, UnaComprobacionQueFallaTrasInstalarDejaLaSalidaYElError) {
  auto publicado = publicar_selmora({{"selmora.sh", "#!/bin/sh\n"}, {"datos/mundo.pak", datos_de_relleno(700'000, 3)}},
                                    "selmora.sh");
  cambiar_juego(publicado.ruta_version, "otra");
  cambiar_juego(publicado.ruta_indice, "otra");
  publicado.indice.juego = "otra";
  arrancar_servidor();

  const Ejecucion e = tovira({"--prueba-instalar", "selmora"});
  ASSERT_FALSE(e.final.por_senal) << describir(e.final) << "\n" << e.error;
  EXPECT_EQ(e.final.codigo, 1);
  EXPECT_EQ(e.error, "ERROR: el juego no está instalado\n");

  // The first line, the install's progress, its closing report and the
  // «instalada» line, and nothing after it.
  const auto l = lineas(e.salida);
  ASSERT_GE(l.size(), 3u) << e.salida;
  EXPECT_EQ(l.front(), "World of Selmora nada → 3 (2 ficheros) en " + raiz().string());
  EXPECT_TRUE(std::regex_match(l.back(), std::regex("instalada la 3 en [0-9]+\\.[0-9] s"))) << l.back();
  EXPECT_EQ(l[l.size() - 2], "  terminando       0.0 /     0.0 MB · 0/0 ficheros · 0.0 MB/s");
  for (std::size_t i = 1; i + 1 < l.size(); ++i) {
    SCOPED_TRACE(l[i]);
    EXPECT_TRUE(leer_linea_de_progreso(l[i]).has_value()) << "not a progress line";
  }
  // The install itself went well.
  comprobar_instalado(raiz(), publicado.indice);
  EXPECT_FALSE(fs::exists(raiz() / "selmora"));
}

}  // namespace
}  // namespace tovira::prueba
