// The install's downloads go through the work folder it holds, never through
// the folder's name.
#include <gtest/gtest.h>

#include <future>

#include "instalar/instalacion.h"
#include "instalar/juego_de_prueba.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using prueba::escribir;
using prueba::leer;

// The work folder swapped for a link to an outside folder while an object is
// on its way: nothing is written outside, and the switch does not make the
// installed version that link.
TEST(DescargaEnInstalacion, ElTrabajoCambiadoPorUnEnlaceNoSeInstala) {
  prueba::JuegoDePrueba juego;
  prueba::RegistroDeAvisos avisos;
  const Fichero ejecutable = juego.fichero("juego.bin", "ejecutable");
  const Fichero datos = juego.fichero("datos/mapa.pak", std::string(5000, 'm'));
  const Indice indice = prueba::indice_de("uno", 2, {ejecutable, datos});
  const fs::path trabajo = juego.raiz() / "uno" / "v2.parcial";
  const fs::path fuera = juego.temporal() / "fuera";
  fs::create_directories(fuera);
  escribir(fuera / "del_jugador.txt", "mío");

  const std::string compuerta = "trabajo cambiado";
  juego.servidor().encolar(prueba::JuegoDePrueba::ruta_objeto(datos), {.compuerta = compuerta});
  auto en_curso = std::async(std::launch::async, [&] {
    return instalar_version(juego.raiz(), indice, juego.ejecucion(avisos.avisador(), nueva_cancelacion()));
  });
  ASSERT_TRUE(juego.servidor().esperar_solicitudes(prueba::JuegoDePrueba::ruta_objeto(datos), 1));
  fs::rename(trabajo, juego.temporal() / "llenada");
  fs::create_directory_symlink(fuera, trabajo);
  juego.servidor().abrir(compuerta);
  const auto r = en_curso.get();

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no se puede colocar la versión nueva: " + trabajo.string() +
                           " ya no es la carpeta que se ha llenado");
  EXPECT_FALSE(fs::exists(fs::symlink_status(juego.raiz() / "uno" / "v2")));
  EXPECT_FALSE(fs::exists(juego.raiz() / "uno" / "instalado.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(fuera), fs::directory_iterator()), 1);
  EXPECT_EQ(leer(fuera / "del_jugador.txt"), "mío");
  EXPECT_EQ(leer(juego.temporal() / "llenada" / "datos" / "mapa.pak"), std::string(5000, 'm'));
}

}  // namespace
}  // namespace tovira
