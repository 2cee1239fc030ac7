// The switch of a finished work folder into the version folder's place, with
// and without the exchange of two folders (exFAT and FAT have none).
#include "instalar/detalle/cambio_de_version.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "comun/carpeta_temporal.h"
#include "comun/fichero.h"
#include "comun/inamovible.h"
#include "documentos/json_lector.h"
#include "instalar/instalacion.h"
#include "instalar/juego_de_prueba.h"
#include "instalar/orden_de_disco.h"
#include "plataforma/procesos.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using instalar::detalle::Intercambio;
using prueba::escribir;
using prueba::leer;
using prueba::nombres_en;

class CambioDeVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    juego_ = abrir_carpeta(carpeta_.ruta(), SiFalta::fallar).tomar();
    g_ = instalar::detalle::CarpetaDeJuego{juego_.get(), carpeta_.ruta(), carpeta_.ruta().string(), "v4", "v4.parcial"};
    escribir(en("v4/juego.bin"), "viejo");
    escribir(en("v4.parcial/juego.bin"), "nuevo");
  }
  fs::path en(std::string_view nombre) const { return carpeta_.ruta() / nombre; }

  prueba::CarpetaTemporal carpeta_;
  Descriptor juego_{-1};
  instalar::detalle::CarpetaDeJuego g_;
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
      ASSERT_TRUE(instalar::detalle::poner_version(g_, intercambio).has_value());
      EXPECT_EQ(leer(en("v4/juego.bin")), "nuevo");
      EXPECT_EQ(nombres_en(en("v4")), (std::vector<std::string>{"juego.bin"}));
      EXPECT_EQ(nombres_en(carpeta_.ruta()).size(), 2u);  // the old build waits under a "v" name
    }
    instalar::detalle::limpiar(g_);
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
      ASSERT_TRUE(instalar::detalle::poner_version(g_, Intercambio::no_disponible).has_value());
      EXPECT_EQ(leer(en("v4/juego.bin")), "nuevo");
      escribir(en("v4.parcial/juego.bin"), "nuevo");
    }
  }
  fs::remove_all(en("v4.parcial"));
  instalar::detalle::limpiar(g_);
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
    instalar::detalle::completar_cambio(g_);
    EXPECT_EQ(nombres_en(carpeta_.ruta()), caso.quedan);
  }
  EXPECT_EQ(leer(en("v4/juego.bin")), "viejo");
}

const std::string ocupado = std::make_error_code(std::errc::device_or_resource_busy).message();

// No build a game runs from is removed or replaced, by the switch or by the
// clean-up, whatever its name is now: the switch over the version folder is
// refused with the work folder whole, an old build aside stays; once the
// games end, the next switch and clean-up remove them.
TEST_F(CambioDeVersion, ConElJuegoAbiertoNingunaVersionEnUsoSeQuita) {
  // One game still runs from the build an earlier reinstall put aside, one
  // from the version folder.
  escribir(en("v4.vieja/juego.bin"), "el que corre");
  prueba::JuegoEnMarcha del_apartado(en("v4.vieja"), en("fin-apartado"));
  prueba::JuegoEnMarcha de_la_version(en("v4"), en("fin-version"));
  for (const Intercambio intercambio : {Intercambio::probar, Intercambio::no_disponible}) {
    SCOPED_TRACE(intercambio == Intercambio::probar ? "con intercambio" : "sin intercambio");
    const auto r = instalar::detalle::poner_version(g_, intercambio);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(prueba::con_quien_la_usa(r.error(), "no se puede quitar " + en("v4").string() + ": " + ocupado +
                                                         " (¿está el juego abierto?)"));
    EXPECT_EQ(leer(en("v4/juego.bin")), "viejo");
    EXPECT_EQ(leer(en("v4.parcial/juego.bin")), "nuevo");
  }
  de_la_version.terminar();
  ASSERT_TRUE(instalar::detalle::poner_version(g_, Intercambio::no_disponible).has_value());
  instalar::detalle::limpiar(g_);
  EXPECT_EQ(nombres_en(carpeta_.ruta()), (std::vector<std::string>{"fin-version", "v4", "v4.vieja"}));
  EXPECT_EQ(leer(en("v4/juego.bin")), "nuevo");
  EXPECT_EQ(leer(en("v4.vieja/juego.bin")), "el que corre");
  del_apartado.terminar();
  instalar::detalle::limpiar(g_);
  EXPECT_EQ(nombres_en(carpeta_.ruta()), (std::vector<std::string>{"fin-apartado", "fin-version", "v4"}));
}

// The clean-up checks and removes each old build under one hold: while one is
// being removed, no game of this launcher starts from it, nor from the game
// folder that holds it.
TEST_F(CambioDeVersion, LaLimpiezaQuitaCadaVersionViejaBajoUnaRetencion) {
  // An old build of many files, so that its removal takes a while.
  constexpr int ficheros = 20000;
  fs::create_directories(en("v3"));
  const Descriptor v3(::open(en("v3").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < ficheros; ++i) {
    ASSERT_EQ(Descriptor(::openat(v3.get(), ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644))
                  .cerrar()
                  .error,
              0);
  }
  const auto empezada = [&] {
    for (int i = 0; i < ficheros; i += ficheros / 64) {
      if (::faccessat(v3.get(), ("f" + std::to_string(i)).c_str(), F_OK, 0) != 0) return true;
    }
    return false;
  };
  std::atomic<bool> hecha = false;
  std::thread limpieza([&] {
    instalar::detalle::limpiar(g_);
    hecha = true;
  });
  while (!hecha && !empezada()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  // Starts that began and ended while the removal ran.
  int durante = 0;
  int negados = 0;
  while (!hecha) {
    const bool antes = fs::exists(en("v3"));
    const auto r = plataforma::iniciar_programa("/bin/true", {}, carpeta_.ruta());
    if (!antes || !fs::exists(en("v3"))) continue;
    ++durante;
    if (!r) {
      EXPECT_EQ(r.error(), ocupado);
      ++negados;
    }
  }
  limpieza.join();
  EXPECT_FALSE(fs::exists(en("v3")));
  ASSERT_GT(durante, 0) << "the removal ended before any start could be tried";
  EXPECT_EQ(negados, durante);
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


// An installed game `id` in the root: build `codigo` with its executable,
// and its record.
void instalar_a_mano(const fs::path& raiz, const std::string& id, std::uint64_t codigo) {
  const std::string version = "v" + std::to_string(codigo);
  escribir(raiz / id / version / "juego.bin", "ejecutable");
  const Indice indice =
      prueba::indice_de(id, codigo, {Fichero{.ruta = "juego.bin", .bytes = 10, .sha256 = std::string(64, 'a')}});
  escribir(raiz / id / "instalado.json", escribir_bonito(Instalado{codigo, version, indice}));
}

// At start-up the old builds that nothing runs from go: lower codes and
// builds set aside, once the installed build is whole. What resumes (work
// folders), what the next install copies from (a higher code whose record
// was not written), the player's folders, and every game without a usable
// record stay; so does an old build a game still runs from, until it ends.
TEST(OrdenarAlArrancar, QuitaLasVersionesViejasLibres) {
  prueba::CarpetaTemporal raiz;
  const auto en = [&](std::string_view ruta) { return raiz.ruta() / ruta; };
  instalar_a_mano(raiz.ruta(), "uno", 3);
  for (const char* vieja : {"v1", "v2", "v3.vieja", "v3.vieja-2", "v02", "v4", "v3.parcial", "v5.parcial",
                            "v3.viejas", "v3.vieja-", "videos", "Viejo"}) {
    escribir(en("uno") / vieja / "algo", "algo");
  }
  escribir(en("roto/v1/algo"), "sin registro");
  // A switch cut between its renames: completed first, then its old build goes.
  instalar_a_mano(raiz.ruta(), "cortado", 2);
  fs::rename(en("cortado/v2"), en("cortado/v2.vieja"));
  escribir(en("cortado/v2.parcial/juego.bin"), "ejecutable");
  {
    prueba::JuegoEnMarcha abierto(en("uno/v2"), raiz.ruta() / "fin");
    ordenar_al_arrancar(raiz.ruta());
    EXPECT_EQ(nombres_en(en("uno")),
              (std::vector<std::string>{"Viejo", "instalado.json", "v2", "v3", "v3.parcial", "v3.vieja-", "v3.viejas",
                                        "v4", "v5.parcial", "videos"}));
  }
  ordenar_al_arrancar(raiz.ruta());
  EXPECT_EQ(nombres_en(en("uno")), (std::vector<std::string>{"Viejo", "instalado.json", "v3", "v3.parcial", "v3.vieja-",
                                                            "v3.viejas", "v4", "v5.parcial", "videos"}));
  EXPECT_EQ(nombres_en(en("roto")), (std::vector<std::string>{"v1"}));
  EXPECT_EQ(nombres_en(en("cortado")), (std::vector<std::string>{"instalado.json", "v2"}));
  ordenar_al_arrancar(raiz.ruta() / "no-existe");
}

// The record the start-up read is on the disk (its game folder flushed)
// before an old build goes: a power cut could otherwise bring back an older
// record that names the build just removed. A game that another command
// holds, in this process or another, is left as it is.
TEST(OrdenarAlArrancar, AsientaElRegistroAntesDeQuitarYRespetaUnJuegoTomado) {
  prueba::CarpetaTemporal raiz;
  const auto en = [&](std::string_view ruta) { return raiz.ruta() / ruta; };
  instalar_a_mano(raiz.ruta(), "uno", 3);
  escribir(en("uno/v2/algo"), "viejo");
  {
    const auto tomado = tomar_juego(raiz.ruta(), "uno", SiFalta::fallar);
    ASSERT_TRUE(tomado.has_value()) << tomado.error();
    ordenar_al_arrancar(raiz.ruta());
    EXPECT_EQ(nombres_en(en("uno")), (std::vector<std::string>{"instalado.json", "v2", "v3"}));
  }
  const auto juego = prueba::disco::identidad(en("uno").string());
  prueba::disco::recoger();
  prueba::disco::grabar = true;
  ordenar_al_arrancar(raiz.ruta());
  prueba::disco::grabar = false;
  EXPECT_EQ(nombres_en(en("uno")), (std::vector<std::string>{"instalado.json", "v3"}));
  const auto pasos = prueba::disco::recoger();
  std::size_t asentado = pasos.size(), borrado = pasos.size();
  for (std::size_t i = 0; i < pasos.size(); ++i) {
    const bool en_el_juego = pasos[i].dispositivo == juego.first && pasos[i].nodo == juego.second;
    if (pasos[i].que == prueba::disco::Paso::Que::asentar && en_el_juego) asentado = std::min(asentado, i);
    if (pasos[i].que == prueba::disco::Paso::Que::borrar) borrado = std::min(borrado, i);
  }
  ASSERT_LT(borrado, pasos.size());
  EXPECT_LT(asentado, borrado) << "the old build went before the game folder (and its record) was flushed";
}

// An update enters and flushes each folder of its build once: the copy phase
// reaches the files of one folder, in the work folder and in the installed
// build alike, one after another from that folder, never walking down from
// the top again for each; the trim flushes each folder as it enters it (and
// again where it removed something), and nothing flushes the whole tree
// again after it.
TEST(ActualizarVersion, CadaCarpetaSeEntraYSeAsientaUnaVez) {
  prueba::JuegoDePrueba juego;
  prueba::RegistroDeAvisos avisos;
  const auto instalar = [&](const Indice& indice) {
    return instalar_version(juego.raiz(), indice, juego.ejecucion(avisos.avisador(), nueva_cancelacion()));
  };
  std::vector<Fichero> ficheros = {juego.fichero("juego.bin", "ejecutable 1")};
  for (int i = 0; i < 6; ++i) {
    ficheros.push_back(juego.fichero("datos/a/b/f" + std::to_string(i), "contenido " + std::to_string(i)));
  }
  ASSERT_TRUE(instalar(prueba::indice_de("uno", 1, ficheros)).has_value());
  const fs::path g = juego.raiz() / "uno";
  const auto instalada = prueba::disco::identidad((g / "v1/datos/a").string());
  // One new file to fetch, and junk an earlier attempt left for the trim.
  ficheros.front() = juego.fichero("juego.bin", "ejecutable 2");
  escribir(g / "v2.parcial/sobra.txt", "de un intento anterior");
  prueba::disco::recoger();
  prueba::disco::grabar = true;
  const auto r = instalar(prueba::indice_de("uno", 2, ficheros));
  prueba::disco::grabar = false;
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto pasos = prueba::disco::recoger();
  EXPECT_EQ(prueba::disco::entradas_en(pasos, prueba::disco::identidad((g / "v2/datos/a").string()), "b"), 2u)
      << "once to fill it, once to trim it";
  EXPECT_EQ(prueba::disco::entradas_en(pasos, instalada, "b"), 3u)
      << "once to copy from it, once to ask whether a game runs from it, once to remove it";
  EXPECT_EQ(prueba::disco::asentadas(pasos, prueba::disco::identidad((g / "v2/datos/a/b").string())), 1u);
  EXPECT_EQ(leer(g / "v2/juego.bin"), "ejecutable 2");
  EXPECT_FALSE(fs::exists(g / "v2/sobra.txt"));
}

}  // namespace
}  // namespace tovira
