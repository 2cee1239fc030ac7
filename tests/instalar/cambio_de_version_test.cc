// The switch of a finished work folder into the version folder's place, with
// and without the exchange of two folders (exFAT and FAT have none).
#include "instalar/detalle/cambio_de_version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "comun/carpeta_temporal.h"
#include "comun/fichero.h"
#include "comun/inamovible.h"
#include "instalar/instalacion.h"
#include "instalar/juego_de_prueba.h"
#include "plataforma/procesos.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using detalle::Intercambio;
using prueba::escribir;
using prueba::leer;
using prueba::nombres_en;

class CambioDeVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    juego_ = abrir_carpeta(carpeta_.ruta(), SiFalta::fallar).tomar();
    g_ = detalle::CarpetaDeJuego{juego_.get(), carpeta_.ruta(), carpeta_.ruta().string(), "v4", "v4.parcial"};
    escribir(en("v4/juego.bin"), "viejo");
    escribir(en("v4.parcial/juego.bin"), "nuevo");
  }
  fs::path en(std::string_view nombre) const { return carpeta_.ruta() / nombre; }

  prueba::CarpetaTemporal carpeta_;
  Descriptor juego_{-1};
  detalle::CarpetaDeJuego g_;
};

TEST_F(CambioDeVersion, LaVersionViejaQueNoSeQuitaNoFallaElCambio) {
  for (const Intercambio intercambio : {Intercambio::probar, Intercambio::no_disponible}) {
    SCOPED_TRACE(intercambio == Intercambio::probar ? "con intercambio" : "sin intercambio");
    fs::remove_all(en("v4"));
    fs::remove_all(en("v4.parcial"));
    escribir(en("v4/juego.bin"), "viejo");
    escribir(en("v4/bloqueado.txt"), "en uso");
    escribir(en("v4.parcial/juego.bin"), "nuevo");
    {
      const prueba::Inamovible bloqueado(en("v4/bloqueado.txt"));
      if (!bloqueado.puesto()) GTEST_SKIP() << "this file system or user cannot make a file immutable";
      ASSERT_TRUE(detalle::poner_version(g_, intercambio).has_value());
      EXPECT_EQ(leer(en("v4/juego.bin")), "nuevo");
      EXPECT_EQ(nombres_en(en("v4")), (std::vector<std::string>{"juego.bin"}));
      EXPECT_EQ(nombres_en(carpeta_.ruta()).size(), 2u);  // the old build waits under a "v" name
    }
    detalle::limpiar(g_);
    EXPECT_EQ(nombres_en(carpeta_.ruta()), (std::vector<std::string>{"v4"}));
  }
}

// An old build left aside that cannot be removed only costs a name: every
// later switch without exchange still works, and the clean-up takes it once
// it can go.
TEST_F(CambioDeVersion, UnApartadoViejoQueNoSeQuitaNoBloqueaLaSiguiente) {
  escribir(en("v4.vieja/bloqueado.txt"), "en uso");
  {
    const prueba::Inamovible bloqueado(en("v4.vieja/bloqueado.txt"));
    if (!bloqueado.puesto()) GTEST_SKIP() << "this file system or user cannot make a file immutable";
    for (int vez = 0; vez < 2; ++vez) {
      SCOPED_TRACE(vez);
      ASSERT_TRUE(detalle::poner_version(g_, Intercambio::no_disponible).has_value());
      EXPECT_EQ(leer(en("v4/juego.bin")), "nuevo");
      escribir(en("v4.parcial/juego.bin"), "nuevo");
    }
  }
  fs::remove_all(en("v4.parcial"));
  detalle::limpiar(g_);
  EXPECT_EQ(nombres_en(carpeta_.ruta()), (std::vector<std::string>{"v4"}));
}

// A switch without exchange stopped between its two renames (a kill) leaves
// the version folder missing: the next run completes it, and only then.
TEST_F(CambioDeVersion, UnCambioCortadoEntreLosDosRenombresSeCompleta) {
  struct Caso {
    const char* nombre;
    std::vector<std::string> quitar;
    std::vector<std::string> quedan;
  };
  const std::vector<Caso> casos = {
      {"cortado entre los renombres", {"v4"}, {"v4", "v4.vieja"}},
      {"sin-apartado no se toca", {"v4", "v4.vieja"}, {"v4.parcial"}},
      {"con la versión en su sitio no se toca", {}, {"v4", "v4.parcial", "v4.vieja"}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    for (const char* n : {"v4", "v4.parcial", "v4.vieja"}) fs::remove_all(en(n));
    escribir(en("v4/juego.bin"), "viejo");
    escribir(en("v4.vieja/juego.bin"), "viejo");
    escribir(en("v4.parcial/juego.bin"), "nuevo");
    for (const std::string& n : caso.quitar) fs::remove_all(en(n));
    detalle::completar_cambio(g_);
    EXPECT_EQ(nombres_en(carpeta_.ruta()), caso.quedan);
  }
  EXPECT_EQ(leer(en("v4/juego.bin")), "viejo");
}

// No old build a game runs from is removed, by the switch or by the
// clean-up, whatever its name is now; once the games end, the next clean-up
// removes them.
TEST_F(CambioDeVersion, ConElJuegoAbiertoNingunApartadoSeQuita) {
  const fs::path fin = carpeta_.ruta() / "fin";
  const std::string guion = "while [ ! -e '" + fin.string() + "' ]; do sleep 0.01; done";
  // One game still runs from the build an earlier reinstall put aside, one
  // from the version folder.
  escribir(en("v4.vieja/juego.bin"), "el que corre");
  ASSERT_TRUE(plataforma::iniciar_programa("/bin/sh", {"-c", guion}, en("v4.vieja")).has_value());
  ASSERT_TRUE(plataforma::iniciar_programa("/bin/sh", {"-c", guion}, en("v4")).has_value());
  ASSERT_TRUE(detalle::poner_version(g_, Intercambio::no_disponible).has_value());
  detalle::limpiar(g_);
  EXPECT_EQ(nombres_en(carpeta_.ruta()), (std::vector<std::string>{"v4", "v4.vieja", "v4.vieja-1"}));
  EXPECT_EQ(leer(en("v4.vieja/juego.bin")), "el que corre");
  escribir(fin, "");
  for (int i = 0; i < 1000 && plataforma::carpeta_en_uso(carpeta_.ruta()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  detalle::limpiar(g_);
  EXPECT_EQ(nombres_en(carpeta_.ruta()), (std::vector<std::string>{"fin", "v4"}));
}

// At start-up every game folder of the root gets its interrupted switch
// finished; a work folder beside a whole version folder (an install that
// will resume) and folders that are not games stay as they are.
TEST(CompletarCambiosInterrumpidos, SoloDondeElCambioQuedoEntreSusDosPasos) {
  prueba::CarpetaTemporal raiz;
  const auto en = [&](std::string_view ruta) { return raiz.ruta() / ruta; };
  escribir(en("cortado/v4.vieja/juego.bin"), "viejo");
  escribir(en("cortado/v4.parcial/juego.bin"), "nuevo");
  escribir(en("reanudable/v4/juego.bin"), "instalado");
  escribir(en("reanudable/v5.parcial/juego.bin"), "a medias");
  escribir(en("sin-apartado/v4.parcial/juego.bin"), "a medias");
  escribir(en("No Es Un Juego/v4.vieja/juego.bin"), "viejo");
  escribir(en("No Es Un Juego/v4.parcial/juego.bin"), "nuevo");
  completar_cambios_interrumpidos(raiz.ruta());
  EXPECT_EQ(nombres_en(en("cortado")), (std::vector<std::string>{"v4", "v4.vieja"}));
  EXPECT_EQ(leer(en("cortado/v4/juego.bin")), "nuevo");
  EXPECT_EQ(nombres_en(en("reanudable")), (std::vector<std::string>{"v4", "v5.parcial"}));
  EXPECT_EQ(nombres_en(en("sin-apartado")), (std::vector<std::string>{"v4.parcial"}));
  EXPECT_EQ(nombres_en(en("No Es Un Juego")), (std::vector<std::string>{"v4.parcial", "v4.vieja"}));
  completar_cambios_interrumpidos(raiz.ruta() / "no-existe");
}

}  // namespace
}  // namespace tovira
