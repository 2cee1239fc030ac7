// Two copies of the real program on one games root: a console install at
// work (its downloads slowed by the host) and a second console started
// meanwhile, of the same account or of another. The second one touches
// nothing of the game and says at once who holds it; the first installs a
// whole build and nothing is fetched twice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "extremo/escenario.h"
#ifdef TOVIRA_EXTREMO_EXFAT
#include "extremo/montaje.h"
#endif
#include "documentos/rutas.h"
#include "addons/registro.h"
#include "instalar/instalado.h"

namespace tovira::prueba {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kib = 1024;
constexpr uid_t nadie = 65534;

// A build whose four data files all change from one code to the next, so an
// update fetches them all through the slowed store.
std::vector<FicheroDeJuego> build(std::uint64_t codigo) {
  std::vector<FicheroDeJuego> ficheros{{"selmora.sh", "#!/bin/sh\necho Selmora " + std::to_string(codigo) + "\n"}};
  for (std::uint64_t i = 0; i < 4; ++i) {
    ficheros.push_back({"datos/pack" + std::to_string(i) + ".bin", datos_de_relleno(256 * kib, codigo * 10 + i)});
  }
  return ficheros;
}

// Who runs the second copy.
enum class Cuenta { la_misma, otra };

struct Caso {
  std::string nombre;
  bool actualizar = false;  // the first copy updates 3 -> 4 (else installs 3 afresh)
  Cuenta cuenta = Cuenta::la_misma;
  bool exfat = false;  // the games root on exFAT through FUSE
};

void PrintTo(const Caso& caso, std::ostream* os) { *os << caso.nombre; }

class DosLanzadores : public Escenario, public ::testing::WithParamInterface<Caso> {};

TEST_P(DosLanzadores, ElSegundoNoTocaElJuegoYDiceQuienLoTiene) {
  const Caso& caso = GetParam();
  if (caso.cuenta == Cuenta::otra && ::geteuid() != 0) GTEST_SKIP() << "another account needs root to become it";
  fs::path raiz_del_caso = raiz();
#ifdef TOVIRA_EXTREMO_EXFAT
  std::unique_ptr<Montaje> montaje;
  if (caso.exfat) {
    fs::create_directories(carpeta() / "exfat");
    auto montado = Montaje::exfat(carpeta() / "exfat.img", carpeta() / "exfat", 64 << 20);
    if (auto* por_que = std::get_if<std::string>(&montado)) GTEST_SKIP() << "no exFAT mount here: " << *por_que;
    montaje = std::move(std::get<std::unique_ptr<Montaje>>(montado));
    raiz_del_caso = montaje->punto() / "Juegos";
  }
#endif
  int corridas = 0;
  const auto lanzar = [&](const std::string& nombre) {
    Lanzamiento l = lanzamiento({"--prueba-instalar"}, nombre + std::to_string(++corridas));
    for (std::string& variable : l.entorno) {
      if (variable.starts_with("TOVIRA_RAIZ=")) variable = "TOVIRA_RAIZ=" + raiz_del_caso.string();
    }
    return l;
  };
  auto publicado = publicar_selmora(build(3), "selmora.sh", 3);
  arrancar_servidor({.limite_objetos = 128 * kib});
  if (caso.actualizar) {
    const Ejecucion antes = ejecutar(lanzar("antes"), 2min);
    ASSERT_EQ(antes.final.codigo, 0) << antes.error;
    publicado = publicar_selmora(build(4), "selmora.sh", 4);
    // As a launcher of before the lock files finds the root: without one.
    fs::remove(raiz_del_caso / ".selmora.cerrojo");
  }
  const std::uint64_t codigo = caso.actualizar ? 4 : 3;
  const std::size_t pedidas_antes = servidor().peticiones().size();

  // The first copy makes its lock file under a umask that keeps every other
  // account out: the file must still let them see who holds the game.
  const mode_t mascara = ::umask(077);
  const Lanzamiento de_la_primera = lanzar("primera");
  Proceso primera(de_la_primera);
  ::umask(mascara);
  const fs::path trabajo = raiz_del_caso / "selmora" / ("v" + std::to_string(codigo) + ".parcial");
  const auto plazo = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(trabajo) && !primera.mirar() && std::chrono::steady_clock::now() < plazo) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(fs::exists(trabajo)) << "the first copy did not start its install";

  Lanzamiento segunda = lanzar("segunda");
  if (caso.cuenta == Cuenta::otra) {
    // The second account reaches the test's folder, the host's CA among it.
    for (fs::path p = carpeta(); p != p.parent_path() && p != "/tmp"; p = p.parent_path()) {
      fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    fs::permissions(carpeta() / "nginx", fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(servidor().ca(), fs::perms::others_read, fs::perm_options::add);
    segunda.argumentos.insert(segunda.argumentos.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(nadie),
                                                           "--regid=" + std::to_string(nadie), "--clear-groups", "--"});
  }
  const Ejecucion e = ejecutar(segunda, 2min);
  EXPECT_FALSE(e.final.por_senal) << describir(e.final);
  EXPECT_EQ(e.final.codigo, 1);
  EXPECT_EQ(e.salida, "");
  EXPECT_EQ(e.error, "ERROR: ya se está instalando algo (otro lanzador, proceso " + std::to_string(primera.pid()) +
                         ")\n");
  EXPECT_TRUE(fs::exists(trabajo)) << "the second copy moved the first one's work folder";

  const auto final = primera.esperar(120s);
  ASSERT_TRUE(final) << "the first copy did not end";
  EXPECT_FALSE(final->por_senal) << describir(*final);
  EXPECT_EQ(final->codigo, 0) << leer(de_la_primera.error);
  comprobar_instalado(raiz_del_caso, publicado.indice);

  // Every object of the build was fetched once, by the first copy.
  std::map<std::string, int> pedidos;
  const auto peticiones = servidor().peticiones();
  for (std::size_t i = pedidas_antes; i < peticiones.size(); ++i) {
    if (peticiones[i].ruta.starts_with("/descargas/escritorio/objetos/")) ++pedidos[peticiones[i].ruta];
  }
  for (const auto& [ruta, veces] : pedidos) EXPECT_EQ(veces, 1) << ruta;
}

INSTANTIATE_TEST_SUITE_P(Casos, DosLanzadores,
                         ::testing::Values(Caso{"DosInstalacionesNuevas"},
                                           Caso{"UnaActualizacionYOtraInstalacion", true},
                                           Caso{"OtraCuentaDuranteUnaActualizacion", true, Cuenta::otra}
#ifdef TOVIRA_EXTREMO_EXFAT
                                           ,
                                           Caso{"EnExfatDosInstalacionesNuevas", false, Cuenta::la_misma, true},
                                           Caso{"EnExfatOtraCuentaDuranteUnaActualizacion", true, Cuenta::otra, true}
#endif
                                           ),
                         [](const ::testing::TestParamInfo<Caso>& c) { return c.param.nombre; });

// The console's start-up completes cut switches and removes old builds of
// every game, but never of one that another launcher is working on (here the
// test itself holds the game, as a window in the middle of a switch would).
class ArranqueConOtroLanzador : public Escenario {};

TEST_F(ArranqueConOtroLanzador, NoTocaUnJuegoQueOtroTiene) {
  publicar_selmora(build(3), "selmora.sh", 3);
  arrancar_servidor();
  ASSERT_EQ(tovira({"--prueba-instalar"}).final.codigo, 0);
  const fs::path juego = raiz() / "selmora";
  // A switch without exchange between its two renames (the installed build
  // aside, the finished work folder beside it), as the holder leaves it for
  // a moment, and an old build that the holder is about to judge.
  fs::rename(juego / "v3", juego / "v3.vieja");
  fs::copy(juego / "v3.vieja", juego / "v3.parcial", fs::copy_options::recursive);
  fs::copy(juego / "v3.vieja", juego / "v2", fs::copy_options::recursive);
  const auto nombres = [&] {
    std::vector<std::string> lista;
    for (const auto& e : fs::directory_iterator(juego)) lista.push_back(e.path().filename().string());
    std::sort(lista.begin(), lista.end());
    return lista;
  };
  const auto antes = nombres();
  {
    const auto cerrojo = tomar_juego(raiz(), "selmora", SiFalta::fallar);
    ASSERT_TRUE(cerrojo.has_value()) << cerrojo.error();
    ASSERT_TRUE(cerrojo->retiene());
    const Ejecucion e = tovira({"--prueba-instalar", "nadie"});
    EXPECT_EQ(e.error, "ERROR: no hay ningún juego «nadie»\n");
    EXPECT_EQ(nombres(), antes) << "the start-up changed a game another launcher holds";
    // An install of the held game is refused, naming this process.
    const Ejecucion otra = tovira({"--prueba-instalar"});
    EXPECT_EQ(otra.error,
              "ERROR: ya se está instalando algo (otro lanzador, proceso " + std::to_string(::getpid()) + ")\n");
    EXPECT_EQ(nombres(), antes);
  }
  // Once the game is free, the next start-up completes the switch and
  // removes the old builds.
  const Ejecucion e = tovira({"--prueba-instalar", "nadie"});
  EXPECT_EQ(e.error, "ERROR: no hay ningún juego «nadie»\n");
  EXPECT_EQ(nombres(), (std::vector<std::string>{"instalado.json", "v3"}));
}

// The add-on registry likewise: while another launcher (here the test) holds
// it, the console's add-on install changes nothing and says who holds it;
// once free, it runs whole.
class AddonsConOtroLanzador : public Escenario {};

TEST_F(AddonsConOtroLanzador, ElRegistroEsDeUnoALaVez) {
  publicar_addon("HolaSelmora", "Hola Selmora", "1.2", {{"HolaSelmora.toc", "## Title: Hola Selmora\n"}});
  arrancar_servidor({.catalogo_de_addons = true});
  fs::create_directories(documentos() / "Lanzador");
  {
    const auto cerrojo = tomar_registro(documentos(), SiFalta::fallar);
    ASSERT_TRUE(cerrojo.has_value()) << cerrojo.error();
    ASSERT_TRUE(cerrojo->retiene());
    const Ejecucion e = tovira_con_addons({"--prueba-addon"});
    EXPECT_EQ(e.final.codigo, 1);
    EXPECT_EQ(e.error,
              "ERROR: ya se está instalando algo (otro lanzador, proceso " + std::to_string(::getpid()) + ")\n");
    EXPECT_FALSE(fs::exists(documentos() / "AddOns" / "HolaSelmora"));
    EXPECT_FALSE(fs::exists(documentos() / "Lanzador" / "addons.json"));
  }
  const Ejecucion e = tovira_con_addons({"--prueba-addon"});
  EXPECT_EQ(e.final.codigo, 0) << e.error;
}

}  // namespace
}  // namespace tovira::prueba
