#include "comun/ficheros_prueba.h"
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

void PrintTo(const CarpetaEnUso& c, std::ostream* os) { *os << c.ruta << " (" << c.causa << ")"; }

namespace {

namespace fs = std::filesystem;
using prueba::escribir;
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

std::string comillas(const fs::path& p) { return "'" + p.string() + "'"; }

// What `carpeta_en_uso` found, or "<libre>".
std::string uso(const fs::path& carpeta) {
  const auto en_uso = carpeta_en_uso(carpeta);
  return en_uso ? en_uso->ruta.string() + " (" + en_uso->causa + ")" : "<libre>";
}
std::string usado(const fs::path& ruta) { return ruta.string() + " (" + ocupado + ")"; }

// A program that leaves the mark "<marcas>/<its first argument>" as it starts
// and then runs until "<marcas>/fin" or "<marcas>/fin-<its first argument>"
// exists (or its folder is gone).
class ProgramasQueEsperan : public ::testing::Test {
 protected:
  ProgramasQueEsperan() {
    fs::create_directories(marcas_);
    const std::string m = comillas(marcas_);
    escribir(programa_, "#!/bin/sh\n: > " + m + "/\"$1\"\nwhile [ -d " + m + " ] && [ ! -e " + m + "/fin ] && [ ! -e " +
                            m + "/fin-\"$1\" ]; do sleep 0.01; done\n");
    fs::permissions(programa_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~ProgramasQueEsperan() override {
    terminar();
    esperar_hasta([&] { return !carpeta_en_uso(carpeta_.ruta()); });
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

TEST_F(ProgramasQueEsperan, UnJuegoUsaLaCarpetaDeLaQueSalioYLasDeEncimaHastaQueTermina) {
  const fs::path version = base_ / "uno" / "v1";
  arrancar(version, "juego");
  fs::create_symlink(base_ / "uno", carpeta_.ruta() / "enlace");
  const fs::path real = fs::canonical(version);
  struct Caso {
    std::string nombre;
    fs::path carpeta;
    bool en_uso;
  };
  const std::vector<Caso> casos = {
      {"la misma", version, true},
      {"con separador final", base_ / "uno" / "v1" / "", true},
      {"con . y ..", base_ / "uno" / "." / "v1" / ".." / "v1", true},
      {"la del juego", base_ / "uno", true},
      {"la raíz", base_, true},
      {"por un enlace", carpeta_.ruta() / "enlace", true},
      {"relativa", fs::relative(base_ / "uno"), true},
      {"una de dentro, que no usa", version / "datos", false},
      {"otra versión", base_ / "uno" / "v10", false},
      {"un nombre que empieza igual", base_ / "uno-dos", false},
      {"otro juego", base_ / "dos", false},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    EXPECT_EQ(uso(caso.carpeta), caso.en_uso ? usado(real) : "<libre>");
    ReservaDeCarpeta reserva;
    const auto en_uso = reserva.tomar(caso.carpeta);
    EXPECT_EQ(en_uso.has_value(), caso.en_uso);
  }

  // Once it has ended the folder is free.
  terminar();
  ASSERT_TRUE(esperar_hasta([&] { return !carpeta_en_uso(base_); }));
  ReservaDeCarpeta reserva;
  EXPECT_EQ(reserva.tomar(base_ / "uno"), std::nullopt);
}

// Whatever ties a program of the user to a folder counts, however it was
// started: each program below runs from a folder outside the game's.
TEST_F(ProgramasQueEsperan, CuentaTodoLoQueUnProgramaUsaDeLaCarpeta) {
  const fs::path juego = base_ / "uno";
  const fs::path fuera = carpeta_.ruta() / "fuera";
  fs::create_directories(juego / "v1");
  fs::create_directories(fuera);
  escribir(juego / "v1" / "datos.pak", "datos");
  fs::create_directories(juego / "bin");
  fs::copy_file("/bin/sh", juego / "bin" / "sh");
  // The system's C library, loaded from the game folder: a mapped file only
  // (the loader closes it once mapped).
  std::string biblioteca;
  {
    std::ifstream mapas("/proc/self/maps");
    for (std::string linea; std::getline(mapas, linea);) {
      const auto barra = linea.find('/');
      if (barra != std::string::npos && linea.find("/libc.so") != std::string::npos) biblioteca = linea.substr(barra);
    }
  }
  ASSERT_FALSE(biblioteca.empty());
  fs::create_directories(juego / "lib");
  fs::copy_file(biblioteca, juego / "lib" / fs::path(biblioteca).filename());

  const std::string espera = comillas(programa_);
  struct Caso {
    std::string nombre;
    fs::path programa;
    std::vector<std::string> argumentos;
    std::string marca;
    fs::path usada;
  };
  const std::vector<Caso> casos = {
      {"su ejecutable", juego / "bin" / "sh", {programa_.string(), "ejecutable"}, "ejecutable", juego / "bin" / "sh"},
      {"un fichero abierto",
       "/bin/sh",
       {"-c", "exec 3< " + comillas(juego / "v1" / "datos.pak") + "; exec " + espera + " abierto"},
       "abierto",
       juego / "v1" / "datos.pak"},
      {"un fichero en memoria",
       "/bin/sh",
       {"-c", "LD_LIBRARY_PATH=" + comillas(juego / "lib") + " exec /bin/sh " + espera + " mapa"},
       "mapa",
       juego / "lib" / fs::path(biblioteca).filename()},
      {"un hijo que sigue cuando el que se arrancó ha terminado",
       "/bin/sh",
       {"-c", "cd " + comillas(juego / "v1") + " && { " + espera + " hijo & } ; exit 0"},
       "hijo",
       juego / "v1"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    const std::string& marca = caso.marca;
    ASSERT_EQ(texto(iniciar_programa(caso.programa, caso.argumentos, fuera)), "<arrancado>");
    ASSERT_TRUE(esperar_hasta([&] { return marcado(marca); }));
    EXPECT_EQ(uso(juego), usado(fs::canonical(caso.usada)));
    ReservaDeCarpeta reserva;
    EXPECT_TRUE(reserva.tomar(juego).has_value());
    EXPECT_EQ(uso(base_ / "dos"), "<libre>");
    escribir(marcas_ / ("fin-" + marca), "");
    EXPECT_TRUE(esperar_hasta([&] { return !carpeta_en_uso(juego); }));
  }

  // A working folder deleted under a program still counts at its old place.
  arrancar(juego / "v1", "borrada");
  const fs::path real = fs::canonical(juego / "v1");
  fs::remove_all(juego / "v1");
  EXPECT_EQ(uso(juego), usado(real));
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
  EXPECT_EQ(uso(base_), "<libre>");

  // Beside the held folder a game starts.
  arrancar(base_ / "dos" / "v1", "al lado");
  EXPECT_EQ(uso(base_), usado(fs::canonical(base_ / "dos" / "v1")));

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

TEST_F(ProgramasQueEsperan, UnaReservaNoDetieneAlAbridor) {
  // An opener first on PATH that runs, like the game, until told to end; it
  // runs in the caller's working folder.
  const fs::path bin = carpeta_.ruta() / "bin";
  fs::copy_file(programa_, bin / "xdg-open");
  const char* antes = ::getenv("PATH");
  prueba::VariableTemporal path("PATH", bin.string() + ":" + (antes != nullptr ? antes : "/usr/bin:/bin"));
  const fs::path aqui = carpeta_.ruta() / "aquí";
  fs::create_directories(aqui);
  const fs::path de_antes = fs::current_path();
  fs::current_path(aqui);

  ReservaDeCarpeta reserva;
  ASSERT_EQ(reserva.tomar(aqui), std::nullopt);
  const Resultado<void> abierto = abrir_con_explorador("abierta");
  fs::current_path(de_antes);
  ASSERT_EQ(texto(abierto), "<arrancado>");
  ASSERT_TRUE(esperar_hasta([&] { return marcado("abierta"); }));
  // Once it runs, it uses that folder as any program would.
  EXPECT_EQ(uso(aqui), usado(fs::canonical(aqui)));
}

}  // namespace
}  // namespace tovira::plataforma
