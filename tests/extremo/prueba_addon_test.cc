// The console add-on test of the real program against nginx over HTTPS: a
// whole cycle (catalogue, install, check, scan, install again, removal) of an
// add-on published as the add-on service lays it out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "comun/ficheros_prueba.h"
#include "extremo/escenario.h"

namespace tovira::prueba {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Every path below `carpeta`, relative and sorted; empty when it is missing.
std::vector<std::string> arbol(const fs::path& carpeta) {
  std::vector<std::string> lista;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(carpeta, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    lista.push_back(fs::relative(it->path(), carpeta).generic_string());
  }
  std::sort(lista.begin(), lista.end());
  return lista;
}

class ConsolaAddon : public Escenario {};

TEST_F(ConsolaAddon, UnCicloEnteroDejaSoloLoDelJugador) {
  publicar_addon("OtroAddon", "Otro", "0.1", {{"OtroAddon.toc", "## Title: Otro\n"}});
  const AddonDePrueba addon =
      publicar_addon("HolaSelmora", "Hola Selmora", "1.2",
                     {{"HolaSelmora.toc", "## Title: |cff00ff00Hola|r Selmora\n## Version: 1.2.0\n"},
                      {"Codigo/nucleo.lua", "print('hola')\n"},
                      {"Medios/mapa.blp", datos_de_relleno(300'000, 5)}});
  arrancar_servidor({.catalogo_de_addons = true});
  const fs::path carpeta_addon = documentos() / "AddOns" / "HolaSelmora";
  const fs::path registro = documentos() / "Lanzador" / "addons.json";
  // What the registry says of another add-on stays as it is.
  const std::string otro = R"({"version":"0.1","ficheros":[]})";

  struct Caso {
    std::string nombre;
    std::vector<std::string> argumentos;
    std::map<std::string, std::string> del_jugador;  // files put by hand into the add-on folder
    std::string quitado;
  };
  const std::vector<Caso> casos = {
      {"sin nada antes, con el nombre por defecto", {"--prueba-addon"}, {}, "sin rastro"},
      {"con ficheros del jugador en su carpeta",
       {"--prueba-addon", "HolaSelmora"},
       {{"mis notas.txt", "no se toca"}, {"Medios/propio.blp", "mío"}},
       "queda la carpeta (con lo del jugador)"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    fs::remove_all(casa());
    for (const auto& [ruta, contenido] : caso.del_jugador) escribir(carpeta_addon / ruta, contenido);
    escribir(registro, R"({"addons":{"OtroAddon":)" + otro + "}}");
    const std::size_t pedidas_antes = servidor().peticiones().size();

    const Ejecucion e = tovira_con_addons(caso.argumentos);
    ASSERT_FALSE(e.final.por_senal) << describir(e.final) << "\n" << e.error;
    EXPECT_EQ(e.final.codigo, 0) << e.error;
    EXPECT_EQ(e.error, "");
    EXPECT_EQ(lineas(e.salida),
              (std::vector<std::string>{
                  "catálogo " + servidor().direccion() + "/api/addons: 2 addons · en " + documentos().string(),
                  "instalado HolaSelmora 1.2: 3 ficheros comprobados; el .toc dice «Hola Selmora» 1.2.0",
                  "instalado otra vez: bien",
                  "quitado: " + caso.quitado,
              }));

    // Only the player's files are left, and nothing of the downloads.
    std::vector<std::string> esperado;
    for (const auto& [ruta, contenido] : caso.del_jugador) {
      EXPECT_EQ(leer(carpeta_addon / ruta), contenido);
      for (fs::path p = ruta; !p.empty(); p = p.parent_path()) esperado.push_back(p.generic_string());
    }
    std::sort(esperado.begin(), esperado.end());
    esperado.erase(std::unique(esperado.begin(), esperado.end()), esperado.end());
    EXPECT_EQ(arbol(carpeta_addon), esperado);
    EXPECT_FALSE(fs::exists(carpeta_addon) && caso.del_jugador.empty());
    EXPECT_EQ(arbol(documentos() / "Lanzador" / "descargas"), std::vector<std::string>{});

    // The registry lost the add-on's entry and kept the other one.
    const Json leido = Json::parse(leer(registro), nullptr, false);
    EXPECT_EQ(leido, Json::parse(R"({"addons":{"OtroAddon":)" + otro + "}}")) << leer(registro);

    // The whole catalogue once, the add-on's own twice, each file once: the
    // second install finds every file right and fetches none.
    std::map<std::string, int> pedidos;
    const auto peticiones = servidor().peticiones();
    for (std::size_t i = pedidas_antes; i < peticiones.size(); ++i) {
      SCOPED_TRACE(peticiones[i].ruta);
      EXPECT_EQ(peticiones[i].estado, 200);
      ++pedidos[peticiones[i].ruta];
    }
    std::map<std::string, int> esperados = {{"/api/addons", 1}, {"/api/addons/HolaSelmora", 2}};
    for (const Fichero& f : addon.ficheros) esperados["/api/objetos/" + f.sha256] = 1;
    EXPECT_EQ(pedidos, esperados);
  }
}

}  // namespace
}  // namespace tovira::prueba
