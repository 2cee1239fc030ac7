#include "comun/ficheros_prueba.h"
#include "instalar/instalado.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "comun/carpeta_temporal.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using prueba::escribir;

std::string registro(std::string_view carpeta, std::string_view ejecutable = "bin/juego",
                     std::string_view sha = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                     std::string_view extra = "") {
  return std::string(R"({"codigo":9,"carpeta":")") + std::string(carpeta) + R"(",)" + std::string(extra) +
         R"("indice":{"formato":"rirozurozaz.indice/1","juego":"uno","plataforma":"x","codigo":7,)"
         R"("ejecutable":")" + std::string(ejecutable) + R"(","bytes":1,"ficheros":[{"ruta":"bin/juego","bytes":1,"sha256":")" +
         std::string(sha) + R"("}]}})";
}

class VariableDeEntorno {
 public:
  VariableDeEntorno(const char* nombre, const char* valor) : nombre_(nombre) {
    if (const char* antes = ::getenv(nombre)) antes_ = antes;
    if (valor) ::setenv(nombre, valor, 1);
    else ::unsetenv(nombre);
  }
  ~VariableDeEntorno() {
    if (antes_) ::setenv(nombre_, antes_->c_str(), 1);
    else ::unsetenv(nombre_);
  }

 private:
  const char* nombre_;
  std::optional<std::string> antes_;
};

TEST(RaizDeJuegos, VariableTalCualOCarpetaDeDatos) {
  VariableDeEntorno datos("XDG_DATA_HOME", "/datos/locales");
  {
    VariableDeEntorno raiz("TOVIRA_RAIZ", "/otra/Juegos");
    EXPECT_EQ(raiz_de_juegos().value(), fs::path("/otra/Juegos"));
  }
  {
    VariableDeEntorno raiz("TOVIRA_RAIZ", "relativa/x");
    EXPECT_EQ(raiz_de_juegos().value(), fs::path("relativa/x"));
  }
  {
    VariableDeEntorno raiz("TOVIRA_RAIZ", "mal\xff");
    EXPECT_EQ(raiz_de_juegos().value(), fs::path("/datos/locales/Tovira Games/Juegos"));
  }
  VariableDeEntorno sin_raiz("TOVIRA_RAIZ", nullptr);
  EXPECT_EQ(raiz_de_juegos().value(), fs::path("/datos/locales/Tovira Games/Juegos"));
}

TEST(LeerInstalado, SoloUnRegistroUsableConSuEjecutable) {
  struct Caso {
    std::string nombre;
    std::string texto;  // "" = no file
    std::string ejecutable_en;  // folder (inside the game folder) holding bin/juego; "" = none
    bool leido;
  };
  const std::string sha_mayus(64, 'A');
  const std::vector<Caso> casos = {
      {"correcto", registro("v7"), "v7", true},
      {"códigos distintos", registro("v7"), "v7", true},
      {"clave desconocida", registro("v7", "bin/juego", std::string(64, 'a'), R"("extra":[1,{"a":null}],)"), "v7", true},
      {"carpeta con otro nombre", registro("antigua"), "antigua", true},
      {"sin fichero", "", "v7", false},
      {"sin ejecutable", registro("v7"), "", false},
      {"carpeta que sube", registro("../otro"), "v7", false},
      {"carpeta con barra final", registro("v7/"), "v7", false},
      {"carpeta con dos puntos", registro("c:v7"), "v7", false},
      {"sha en mayúsculas", registro("v7", "bin/juego", sha_mayus), "v7", false},
      {"ejecutable fuera del índice", registro("v7", "bin/otro"), "v7", false},
      {"sin indice", R"({"codigo":7,"carpeta":"v7"})", "v7", false},
      {"texto tras el valor", registro("v7") + "x", "v7", false},
      {"no es UTF-8", registro("v7\xff"), "v7", false},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    prueba::CarpetaTemporal raiz;
    if (!caso.texto.empty()) escribir(raiz.ruta() / "uno" / "instalado.json", caso.texto);
    if (!caso.ejecutable_en.empty()) escribir(raiz.ruta() / "uno" / caso.ejecutable_en / "bin" / "juego", "x");
    auto leido = leer_instalado(raiz.ruta(), "uno");
    EXPECT_EQ(leido.has_value(), caso.leido);
    if (leido) {
      EXPECT_EQ(leido->codigo, 9u);
    }
  }
}

TEST(LeerInstalado, ElEjecutableHaDeSerUnFicheroRegular) {
  prueba::CarpetaTemporal raiz;
  escribir(raiz.ruta() / "uno" / "instalado.json", registro("v7"));
  fs::create_directories(raiz.ruta() / "uno" / "v7" / "bin" / "juego");
  EXPECT_FALSE(leer_instalado(raiz.ruta(), "uno").has_value());
}

TEST(LeerInstalado, ElNuevoSoloNoCuenta) {
  prueba::CarpetaTemporal raiz;
  escribir(raiz.ruta() / "uno" / "instalado.json.nuevo", registro("v7"));
  escribir(raiz.ruta() / "uno" / "v7" / "bin" / "juego", "x");
  EXPECT_FALSE(leer_instalado(raiz.ruta(), "uno").has_value());
}


// The head of a record is read alone: what a record's files say is no part
// of it, so a list cut short, damaged or of millions of entries costs
// nothing there, while everything the head holds is checked as the whole
// record's reader checks it.
TEST(LeerResumenInstalado, SoloLaCabezaYComoElRegistroEntero) {
  const std::string bueno = registro("v7");
  const std::string cabeza = bueno.substr(0, bueno.find("\"ficheros\":[") + 12);
  const std::string otro_orden =
      R"({"indice":{"formato":"rirozurozaz.indice/1","juego":"uno","plataforma":"x","codigo":7,"contenido":"c2",)"
      R"("ejecutable":"bin/juego","bytes":1,"ficheros":[{"ruta":"bin/juego","bytes":1,"sha256":")" +
      std::string(64, 'a') + R"("}]},"codigo":9,"carpeta":"v7"})";
  struct Caso {
    std::string nombre;
    std::string texto;
    bool entero;  // what leer_instalado says
    bool resumen;
    std::string contenido = "";
  };
  const std::vector<Caso> casos = {
      {"correcto", bueno, true, true},
      {"con contenido", registro("v7", "bin/juego", std::string(64, 'a'), "").replace(
                            bueno.find("\"ejecutable\""), 0, R"("contenido":"c1",)"),
       true, true, "c1"},
      {"clave desconocida", registro("v7", "bin/juego", std::string(64, 'a'), R"("extra":[1,{"a":[null]}],)"), true, true},
      {"otro orden: se lee entero", otro_orden, true, true, "c2"},
      {"la lista cortada", cabeza + R"({"ruta":"bin/ju)", false, true},
      {"un sha de la lista malo", registro("v7", "bin/juego", std::string(64, 'A')), false, true},
      {"texto tras el valor", bueno + "x", false, true},
      {"marca de orden de bytes", "\xEF\xBB\xBF" + bueno, false, false},
      {"código de otro tipo", std::string(bueno).replace(bueno.find("9"), 1, "\"9\""), false, false},
      {"carpeta repetida", registro("v7", "bin/juego", std::string(64, 'a'), R"("carpeta":"v7",)"), false, false},
      {"otro formato", std::string(bueno).replace(bueno.find("indice/1"), 8, "indice/2"), false, false},
      {"carpeta que sube", registro("../otro"), false, false},
      {"ejecutable que sube", registro("v7", "../../juego"), false, false},
      {"ejecutable que no está", registro("v7", "bin/otro"), false, false},
      {"sin indice", R"({"codigo":7,"carpeta":"v7"})", false, false},
      {"no es JSON", "{\"codigo\":", false, false},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    prueba::CarpetaTemporal raiz;
    escribir(raiz.ruta() / "uno" / "instalado.json", caso.texto);
    escribir(raiz.ruta() / "uno" / "v7" / "bin" / "juego", "x");
    const auto entero = leer_instalado(raiz.ruta(), "uno");
    EXPECT_EQ(entero.has_value(), caso.entero);
    const auto resumen = leer_resumen_instalado(raiz.ruta(), "uno");
    ASSERT_EQ(resumen.has_value(), caso.resumen);
    if (resumen) {
      EXPECT_EQ(*resumen, (ResumenInstalado{.codigo = 9, .carpeta = "v7", .contenido = caso.contenido,
                                            .ejecutable = "bin/juego"}));
    }
    if (entero && resumen) {
      EXPECT_EQ(resumen_de(*entero), *resumen);
    }
  }
  // Not a regular file: nothing, and no wait on a FIFO.
  prueba::CarpetaTemporal raiz;
  fs::create_directories(raiz.ruta() / "uno");
  ASSERT_EQ(::mkfifo((raiz.ruta() / "uno" / "instalado.json").c_str(), 0644), 0);
  EXPECT_FALSE(leer_resumen_instalado(raiz.ruta(), "uno").has_value());
}

}  // namespace
}  // namespace tovira
