#include "plataforma/procesos.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comun/carpeta_temporal.h"
#include "plataforma/entorno_temporal.h"

namespace tovira::plataforma {

void PrintTo(const CarpetaEnUso& c, std::ostream* os) { *os << c.carpeta << " (" << c.causa << ")"; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string ocupado = std::make_error_code(std::errc::device_or_resource_busy).message();

std::string texto(const Resultado<void>& r) { return r ? "<arrancado>" : r.error(); }

// Waits until `condicion` holds; false when it still does not after a long
// while (only a broken build gets there, so no test depends on the figure).
bool esperar_hasta(const std::function<bool()>& condicion) {
  const auto fin = std::chrono::steady_clock::now() + 60s;
  while (!condicion()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void escribir(const fs::path& ruta, const std::string& texto) {
  fs::create_directories(ruta.parent_path());
  std::ofstream(ruta, std::ios::binary | std::ios::trunc) << texto;
}

// A program that leaves the mark "<marcas>/<its first argument>" as it starts
// and then runs until "<marcas>/fin" exists (or its folder is gone).
class ProgramasQueEsperan : public ::testing::Test {
 protected:
  ProgramasQueEsperan() {
    fs::create_directories(marcas_);
    const std::string m = "'" + marcas_.string() + "'";
    escribir(programa_, "#!/bin/sh\n: > " + m + "/\"$1\"\nwhile [ -d " + m + " ] && [ ! -e " + m +
                            "/fin ]; do sleep 0.01; done\n");
    fs::permissions(programa_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~ProgramasQueEsperan() override {
    terminar();
    esperar_hasta([&] { return !programa_en_marcha(carpeta_.ruta()); });
  }

  // Starts the program from `carpeta` (created first) and waits until it runs.
  void arrancar(const fs::path& carpeta, const std::string& marca) {
    fs::create_directories(carpeta);
    ASSERT_EQ(texto(iniciar_programa(programa_, {marca}, carpeta)), "<arrancado>");
    ASSERT_TRUE(esperar_hasta([&] { return fs::exists(marcas_ / marca); }));
  }
  void terminar() { escribir(marcas_ / "fin", ""); }
  bool marcado(const std::string& marca) const { return fs::exists(marcas_ / marca); }

  prueba::CarpetaTemporal carpeta_;
  const fs::path base_ = carpeta_.ruta() / "juegos";
  const fs::path marcas_ = carpeta_.ruta() / "marcas";
  const fs::path programa_ = carpeta_.ruta() / "bin" / "espera.sh";
};

TEST_F(ProgramasQueEsperan, UnJuegoCuentaEnLaCarpetaDeLaQueSalioHastaQueSeCosecha) {
  const fs::path version = base_ / "uno" / "v1";
  arrancar(version, "juego");
  fs::create_symlink(base_ / "uno", carpeta_.ruta() / "enlace");
  struct Caso {
    std::string nombre;
    fs::path carpeta;
    bool relacionada;
  };
  const std::vector<Caso> casos = {
      {"la misma", version, true},
      {"con separador final", base_ / "uno" / "v1" / "", true},
      {"con . y ..", base_ / "uno" / "." / "v1" / ".." / "v1", true},
      {"la del juego", base_ / "uno", true},
      {"la raíz", base_, true},
      {"por un enlace", carpeta_.ruta() / "enlace", true},
      {"una de dentro que no existe", version / "datos" / "mapas", true},
      {"otra versión", base_ / "uno" / "v10", false},
      {"un nombre que empieza igual", base_ / "uno-dos", false},
      {"otro juego", base_ / "dos", false},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    EXPECT_EQ(programa_en_marcha(caso.carpeta), caso.relacionada ? std::optional(version) : std::nullopt);
    ReservaDeCarpeta reserva;
    const auto en_uso = reserva.tomar(caso.carpeta);
    EXPECT_EQ(en_uso.has_value(), caso.relacionada);
    if (en_uso) {
      EXPECT_EQ(en_uso->carpeta, version);
      EXPECT_EQ(en_uso->causa, ocupado);
    }
  }

  // Once it has ended and been reaped, the folder is free.
  terminar();
  ASSERT_TRUE(esperar_hasta([&] { return !programa_en_marcha(base_); }));
  ReservaDeCarpeta reserva;
  EXPECT_EQ(reserva.tomar(base_ / "uno"), std::nullopt);
}

TEST_F(ProgramasQueEsperan, MientrasSeRetieneUnaCarpetaNadaArrancaDesdeEllaNiDesdeLoQueLaContiene) {
  ReservaDeCarpeta reserva;
  ASSERT_EQ(reserva.tomar(base_ / "uno"), std::nullopt);
  const std::vector<std::pair<std::string, fs::path>> negadas = {
      {"dentro", base_ / "uno" / "v1"}, {"la misma", base_ / "uno"}, {"encima", base_}};
  for (const auto& [marca, carpeta] : negadas) {
    SCOPED_TRACE(marca);
    fs::create_directories(carpeta);
    EXPECT_EQ(texto(iniciar_programa(programa_, {marca}, carpeta)), ocupado);
  }
  EXPECT_FALSE(programa_en_marcha(base_));

  // Beside the held folder a game starts.
  arrancar(base_ / "dos" / "v1", "al lado");
  EXPECT_EQ(programa_en_marcha(base_), base_ / "dos" / "v1");

  // Two holds of one folder: it is free when both are gone. Taking another
  // folder lets go of the one held before.
  ReservaDeCarpeta otra;
  ASSERT_EQ(otra.tomar(base_ / "uno" / "v1"), std::nullopt);
  reserva.soltar();
  EXPECT_EQ(texto(iniciar_programa(programa_, {"aún retenida"}, base_ / "uno" / "v1")), ocupado);
  ASSERT_EQ(otra.tomar(carpeta_.ruta() / "otra"), std::nullopt);
  arrancar(base_ / "uno" / "v1", "libre");
  for (const auto& [marca, carpeta] : negadas) EXPECT_FALSE(marcado(marca)) << marca;
  EXPECT_FALSE(marcado("aún retenida"));
}

TEST_F(ProgramasQueEsperan, LoQueAbreElAbridorNoEsUnJuego) {
  // An opener first on PATH that runs, like the game, until told to end.
  const fs::path bin = carpeta_.ruta() / "bin";
  fs::copy_file(programa_, bin / "xdg-open");
  const char* antes = ::getenv("PATH");
  prueba::VariableTemporal path("PATH", bin.string() + ":" + (antes != nullptr ? antes : "/usr/bin:/bin"));

  // The opener is not held back by a hold on the folder it runs in, and
  // does not count as running from it.
  ReservaDeCarpeta reserva;
  ASSERT_EQ(reserva.tomar(fs::current_path()), std::nullopt);
  ASSERT_EQ(texto(abrir_con_explorador("abierta")), "<arrancado>");
  ASSERT_TRUE(esperar_hasta([&] { return marcado("abierta"); }));
  EXPECT_EQ(programa_en_marcha(fs::current_path()), std::nullopt);
  EXPECT_EQ(programa_en_marcha("/"), std::nullopt);
  ReservaDeCarpeta otra;
  EXPECT_EQ(otra.tomar("/"), std::nullopt);
}

}  // namespace
}  // namespace tovira::plataforma
