// The dispatcher's task commands seen from outside: the cancel flag across a
// refused guard, the twelve task commands leaving the calling thread at once,
// and the programs that commands start never staying behind as zombies.
#include "lanzador/despachador.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "actualizar/actualizador.h"
#include "lanzador/mando_prueba.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using prueba::Lanzador;
using prueba::rechazada;
using prueba::resuelta;

constexpr const char* ocupado = "ya se está instalando algo";
constexpr const char* ruta_actualizacion = "/descargas/lanzador/latest.json";

// The base64 of a minisign public-key file; no signature is ever checked
// against it here, the updater only needs a well-formed key to be made.
constexpr const char* clave_de_prueba =
    "dW50cnVzdGVkIGNvbW1lbnQ6IGNsYXZlIGRlIHBydWViYQpSV1FCQWdNRUJRWUhDQUFCQWdNRUJRWUhDQWtLQ3d3TkRnOFFFUklURkJVV0Z4Z1pH"
    "aHNjSFI0Zgo=";

TEST(DespachadorTareas, UnaOrdenRechazadaPorLaGuardaNoBorraLaCancelacionPendiente) {
  Lanzador l;
  l.poner_catalogo({prueba::juego_publicado("uno")});
  const Fichero lento = l.fichero("lento.bin", std::string(4000, 'l'));
  l.publicar(Lanzador::indice("uno", 2, {l.fichero("uno.bin", "x"), lento}));
  const std::string objeto_lento = prueba::direccion_de_objeto(lento.sha256);
  l.servidor().fijar(objeto_lento, {.trozo = 10, .pausa = 50ms});
  // With the event door shut the install cannot answer, so it keeps the
  // guard for as long as the test needs.
  l.emisor().cerrar();
  auto instalacion = l.lanzar("instalar_juego", R"({"id":"uno"})");
  ASSERT_TRUE(prueba::esperar_hasta([&] { return !l.servidor().solicitudes(objeto_lento).empty(); }));

  EXPECT_EQ(l.llamar("cancelar"), resuelta("null"));
  // The two commands that clear the flag do so only once they hold the
  // guard; turned away, they leave the cancel meant for the running install.
  for (const char* orden : {"instalar_juego", "reparar_juego"}) {
    SCOPED_TRACE(orden);
    EXPECT_EQ(l.llamar(orden, R"({"id":"uno"})"), rechazada(ocupado));
    EXPECT_TRUE(l.est().cancelacion->load());
  }
  l.emisor().abrir();
  EXPECT_EQ(instalacion->esperar(), rechazada("cancelado"));
  EXPECT_FALSE(fs::exists(l.raiz() / "uno" / "instalado.json"));
}

// Every task command returns from the dispatcher while its work is still
// under way. The command's answer is held on its way out until the test has
// seen the dispatcher return, so a command run inside the dispatcher call
// never lets it return; the host also holds the first request of the ten
// commands that fetch something, and never answers it until it is stopped.
TEST(DespachadorTareas, LasDoceOrdenesDeTareaVuelvenAntesDeAcabar) {
  struct Caso {
    std::string orden;
    std::string argumentos;
    std::string parada;  // the path the host holds; "": none, the command fetches nothing
  };
  const std::vector<Caso> casos = {
      {"ver_catalogo", "{}", prueba::ruta_catalogo},
      {"estado_juego", R"({"id":"uno"})", prueba::ruta_catalogo},
      {"servidor", R"({"id":"uno"})", prueba::ruta_catalogo},
      {"instalar_juego", R"({"id":"uno"})", prueba::ruta_catalogo},
      {"reparar_juego", R"({"id":"uno"})", prueba::ruta_catalogo},
      {"desinstalar_juego", R"({"id":"uno"})", ""},
      {"jugar", R"({"id":"uno"})", prueba::ruta_catalogo},
      {"lanzador", "{}", ruta_actualizacion},
      {"actualizar_lanzador", "{}", ruta_actualizacion},
      {"ver_addons", "{}", "/api/addons"},
      {"instalar_addon", R"({"nombre":"HolaSelmora"})", "/api/addons/HolaSelmora"},
      {"quitar_addon", R"({"nombre":"HolaSelmora"})", ""},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.orden);
    Lanzador l;
    l.poner_catalogo({prueba::juego_publicado("uno", {}, "mundos/uno.json")});
    // Installed, so that jugar goes on to the catalogue.
    l.instalar_en_disco(Lanzador::indice("uno", 1, {l.fichero("j.sh", "#!/bin/sh\n")}), {"#!/bin/sh\n"});
    actualizar::Ajustes ajustes;
    ajustes.direcciones.push_back(*url::Url::analizar(l.servidor().direccion(ruta_actualizacion)));
    ajustes.clave_publica = clave_de_prueba;
    actualizar::registrar(std::move(ajustes));

    const bool por_el_servidor = !caso.parada.empty();
    if (por_el_servidor) l.servidor().fijar(caso.parada, {.espera_antes = std::chrono::minutes(10)});
    std::promise<void> soltar;
    const std::shared_future<void> suelta = soltar.get_future().share();
    std::atomic<bool> contestando = false;
    auto grabadora = prueba::Grabadora::nueva([&, suelta](prueba::Contestacion&) {
      contestando = true;
      suelta.wait();
    });

    std::atomic<bool> devuelta = false;
    bool conocida = false;
    std::thread llamada([&] {
      conocida = despachar_orden(l.mando(), caso.orden, caso.argumentos, grabadora->respuesta());
      devuelta = true;
    });
    const bool en_marcha = prueba::esperar_hasta([&] {
      return por_el_servidor ? !l.servidor().solicitudes(caso.parada).empty() : contestando.load();
    });
    EXPECT_TRUE(en_marcha) << "the command never reached " << (por_el_servidor ? caso.parada : "its answer");
    if (en_marcha) {
      EXPECT_TRUE(prueba::esperar_hasta([&] { return devuelta.load(); }, 30s))
          << "the dispatcher waited for the command's work";
      EXPECT_FALSE(grabadora->respondida());
    }

    // Let the work end: the stopped host ends the held request.
    if (por_el_servidor) l.apagar_servidor();
    soltar.set_value();
    llamada.join();
    EXPECT_TRUE(conocida);
    EXPECT_NE(grabadora->esperar(), rechazada("<sin respuesta>"));
  }
}

// The zombie children of this process: entries of /proc whose parent is this
// process and whose state is Z.
std::size_t zombis_propios() {
  std::size_t cuantos = 0;
  const pid_t yo = ::getpid();
  std::error_code error;
  for (const auto& entrada : fs::directory_iterator("/proc", error)) {
    const std::string nombre = entrada.path().filename().string();
    if (nombre.empty() || nombre.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = prueba::leer(entrada.path() / "stat");
    // "pid (comm) S ppid ...": the command may hold spaces and parentheses.
    const std::size_t cierre = stat.rfind(')');
    if (cierre == std::string::npos || cierre + 4 >= stat.size()) continue;
    const char estado = stat[cierre + 2];
    const long padre = std::strtol(stat.c_str() + cierre + 4, nullptr, 10);
    if (estado == 'Z' && padre == yo) ++cuantos;
  }
  return cuantos;
}

TEST(DespachadorTareas, LoQueArrancanJugarYLasOrdenesDeAbrirNoQuedaZombi) {
  Lanzador l;
  prueba::AbridorFalso abridor(l.temporal());
  l.poner_catalogo({prueba::juego_publicado("uno")});
  // The game leaves one file per run and ends at once.
  const fs::path partidas = l.temporal() / "partidas";
  fs::create_directories(partidas);
  const std::string juego = "#!/bin/sh\n: > '" + partidas.string() + "/partida.'$$\n";
  const fs::path version = l.instalar_en_disco(Lanzador::indice("uno", 1, {l.fichero("j.sh", juego)}), {juego});
  prueba::hacer_ejecutable(version / "j.sh");
  auto jugadas = [&] {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(partidas), fs::directory_iterator()));
  };
  ASSERT_EQ(zombis_propios(), 0u);

  constexpr std::size_t veces = 20;
  for (std::size_t i = 0; i < veces; ++i) {
    EXPECT_EQ(l.llamar("jugar", R"({"id":"uno"})"), resuelta("null"));
    EXPECT_EQ(l.llamar("abrir_web", R"({"url":"https://example.com/"})"), resuelta("null"));
    EXPECT_EQ(l.llamar("abrir_carpeta", R"({"id":"uno"})"), resuelta("null"));
    EXPECT_EQ(l.llamar("abrir_carpeta_addons"), resuelta("null"));
  }
  EXPECT_EQ(abridor.abiertos(3 * veces).size(), 3 * veces);
  EXPECT_TRUE(prueba::esperar_hasta([&] { return jugadas() >= veces; })) << jugadas() << " games ran";
  // Each program has ended; the launcher reaps every one of them.
  EXPECT_TRUE(prueba::esperar_hasta([] { return zombis_propios() == 0; }))
      << zombis_propios() << " zombie children";
}

}  // namespace
}  // namespace tovira
