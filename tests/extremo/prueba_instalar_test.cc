// The console install test of the real program against nginx over HTTPS.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "extremo/escenario.h"
#include "documentos/rutas.h"

namespace tovira::prueba {
namespace {

namespace fs = std::filesystem;

const std::string ejecutable = "selmora.sh";

std::vector<FicheroDeJuego> juego_pequeno() {
  const std::string mapa = datos_de_relleno(200'000, 2);
  return {
      {ejecutable, "#!/bin/sh\necho \"World of Selmora\"\n"},
      {"datos/mundo.pak", datos_de_relleno(3'500'000, 1)},
      {"datos/mapas/norte.map", mapa},
      {"datos/mapas/copia de norte.map", mapa},  // same content: one object
      {"datos/Ñandú.txt", "texto con acentos"},
      {"datos/vacío.dat", ""},
  };
}

class ConsolaInstalar : public Escenario {};

TEST_F(ConsolaInstalar, InstalaElJuegoPorDefectoYLoComprueba) {
  const auto publicado = publicar_selmora(juego_pequeno(), ejecutable);
  arrancar_servidor();

  // No game id after the switch: "selmora" is the default.
  const Ejecucion e = tovira({"--prueba-instalar"});
  ASSERT_FALSE(e.final.por_senal) << describir(e.final) << "\n" << e.error;
  EXPECT_EQ(e.final.codigo, 0) << e.error;
  EXPECT_EQ(e.error, "");

  const Indice& indice = publicado.indice;
  std::uint64_t bytes = 0, bytes_distintos = 0;
  std::set<std::string> contenidos;
  for (const Fichero& f : indice.ficheros) {
    bytes += f.bytes;
    if (contenidos.insert(f.sha256).second) bytes_distintos += f.bytes;
  }

  const auto l = lineas(e.salida);
  ASSERT_GE(l.size(), 4u) << e.salida;
  EXPECT_EQ(l.front(), "World of Selmora nada → 3 (6 ficheros) en " + raiz().string());
  EXPECT_EQ(l.back(), "comprobada: 0 ficheros rotos");
  std::size_t instalada = 0;
  for (std::size_t i = 1; i < l.size(); ++i) {
    if (std::regex_match(l[i], std::regex("instalada la 3 en [0-9]+\\.[0-9] s"))) instalada = i;
  }
  ASSERT_GE(instalada, 2u) << "the install's closing report comes before «instalada»:\n" << e.salida;
  // The install's last report, after its ticker stopped.
  EXPECT_EQ(l[instalada - 1], "  terminando       0.0 /     0.0 MB · 0/0 ficheros · 0.0 MB/s");

  for (std::size_t i = 1; i + 1 < l.size(); ++i) {
    if (i == instalada) continue;
    SCOPED_TRACE(l[i]);
    const auto p = leer_linea_de_progreso(l[i]);
    ASSERT_TRUE(p) << "not a progress line";
    if (i > instalada && p->fase.empty()) {
      // The check's ticker may report once before its first phase starts.
      EXPECT_EQ(p->total, "0.0");
      EXPECT_EQ(p->ficheros_total, 0u);
    } else if (i > instalada) {
      // The check walks every file of the index.
      EXPECT_EQ(p->fase, "comprobando");
      EXPECT_EQ(p->total, en_mb(bytes));
      EXPECT_EQ(p->ficheros_total, indice.ficheros.size());
    } else if (p->fase == "descargando") {
      // One download per distinct content.
      EXPECT_EQ(p->total, en_mb(bytes_distintos));
      EXPECT_EQ(p->ficheros_total, contenidos.size());
    } else if (p->fase != "terminando") {
      // Nothing was installed, so nothing is copied; before the first phase
      // the counters are all zero.
      EXPECT_TRUE(p->fase == "copiando" || p->fase.empty());
      EXPECT_EQ(p->total, "0.0");
      EXPECT_EQ(p->ficheros_total, 0u);
    }
    EXPECT_LE(p->ficheros, p->ficheros_total);
  }

  comprobar_instalado(raiz(), indice);

  // Each distinct content was fetched once, whole, without a Range.
  std::map<std::string, int> pedidos;
  for (const Peticion& p : servidor().peticiones()) {
    if (p.ruta.starts_with("/descargas/escritorio/objetos/")) {
      SCOPED_TRACE(p.ruta);
      EXPECT_EQ(p.estado, 200);
      EXPECT_EQ(p.rango, "-");
      ++pedidos[p.ruta];
    }
  }
  std::map<std::string, int> esperados;
  for (const std::string& sha : contenidos) esperados["/descargas/escritorio/" + ruta_de_objeto(sha)] = 1;
  EXPECT_EQ(pedidos, esperados);
}

TEST_F(ConsolaInstalar, UnJuegoQueNoEstaEnElCatalogoNoEscribeNada) {
  publicar_selmora(juego_pequeno(), ejecutable);
  arrancar_servidor();
  const auto antes = contenido_de_la_carpeta();
  for (const std::string id : {"nadie", "SELMORA", "../selmora", ""}) {
    SCOPED_TRACE("«" + id + "»");
    const Ejecucion e = tovira({"--prueba-instalar", id});
    EXPECT_FALSE(e.final.por_senal) << describir(e.final);
    EXPECT_EQ(e.final.codigo, 1);
    EXPECT_EQ(e.salida, "");
    EXPECT_EQ(e.error, "ERROR: no hay ningún juego «" + id + "»\n");
    EXPECT_EQ(contenido_de_la_carpeta(), antes);
  }
}

TEST_F(ConsolaInstalar, LaPruebaDeAddonsSinCarpetaDeDocumentosNoPideNada) {
  // The run's environment has no HOME: the add-on test stops at the
  // documents folder, before any request, with or without a name.
  for (const std::vector<std::string>& argumentos :
       std::vector<std::vector<std::string>>{{"--prueba-addon"}, {"--prueba-addon", "HolaSelmora"}}) {
    SCOPED_TRACE(argumentos.back());
    const Ejecucion e = tovira(argumentos);
    EXPECT_FALSE(e.final.por_senal) << describir(e.final);
    EXPECT_EQ(e.final.codigo, 1);
    EXPECT_EQ(e.salida, "");
    EXPECT_EQ(e.error, "ERROR: environment variable not found\n");
  }
}

// A file index written by hand: the executable, then one file of the row.
std::string indice_a_mano(const Indice& publicado, const std::string& ruta, const std::string& sha256,
                          std::uint64_t bytes) {
  const Fichero& primero = publicado.ficheros.front();
  return R"({
  "formato": "rirozurozaz.indice/1",
  "juego": "selmora",
  "plataforma": ")" + publicado.plataforma + R"(",
  "codigo": 3,
  "contenido": "",
  "ejecutable": ")" + publicado.ejecutable + R"(",
  "bytes": 0,
  "ficheros": [
    {"ruta": ")" + primero.ruta + R"(", "bytes": )" + std::to_string(primero.bytes) + R"(, "sha256": ")" +
         primero.sha256 + R"("},
    {"ruta": ")" + ruta + R"(", "bytes": )" + std::to_string(bytes) + R"(, "sha256": ")" + sha256 + R"("}
  ]
})";
}

TEST_F(ConsolaInstalar, UnIndiceConRutasOHuellasMalasSeRechazaSinEscribir) {
  const auto publicado = publicar_selmora({{ejecutable, "#!/bin/sh\n"}, {"x", "lo que sea"}}, ejecutable);
  ASSERT_EQ(publicado.indice.ficheros.back().ruta, "x");
  // Every bad path names an object the host really has, so a program that let
  // the path through would write it.
  const Fichero& x = publicado.indice.ficheros.back();
  std::string mayusculas = x.sha256;
  for (char& c : mayusculas) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  arrancar_servidor();

  struct Caso {
    std::string ruta;
    std::string sha256;
    std::string error;
  };
  const Caso casos[] = {
      {"../x", x.sha256, "ruta no válida en el índice: ../x"},
      {"/x", x.sha256, "ruta no válida en el índice: /x"},
      // Out of the version folder, the game folder and the games root.
      {"datos/../../../../x", x.sha256, "ruta no válida en el índice: datos/../../../../x"},
      {"datos/x", mayusculas, "sha256 no válido en el índice: datos/x"},
      {"datos/x", x.sha256.substr(1), "sha256 no válido en el índice: datos/x"},
      // A digest that would climb out of the object store's address.
      {"datos/x", "../../../../" + x.sha256.substr(12), "sha256 no válido en el índice: datos/x"},
  };
  const bool habia_x = fs::exists("/x");
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.ruta + " " + c.sha256);
    escribir(publicado.ruta_indice, indice_a_mano(publicado.indice, c.ruta, c.sha256, x.bytes));
    const auto antes = contenido_de_la_carpeta();
    const Ejecucion e = tovira({"--prueba-instalar", "selmora"});
    EXPECT_FALSE(e.final.por_senal) << describir(e.final);
    EXPECT_EQ(e.final.codigo, 1);
    EXPECT_EQ(e.error, "ERROR: " + c.error + "\n");
    EXPECT_EQ(e.salida, "");
    EXPECT_EQ(contenido_de_la_carpeta(), antes) << "nothing is written, in the games root or out of it";
    EXPECT_EQ(fs::exists("/x"), habia_x);
  }
}

}  // namespace
}  // namespace tovira::prueba
