#include "comun/ficheros_prueba.h"
#include "instalar/instalado.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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

}  // namespace
}  // namespace tovira
