#include "lanzador/despachador.h"

#include <gtest/gtest.h>

#include <vector>

#include "lanzador/mando_prueba.h"

namespace tovira {
namespace {

using prueba::Contestacion;
using prueba::rechazada;
using prueba::resuelta;

constexpr const char* ocupado = "ya se está instalando algo";

// A published game "uno" (build 3, two files) on a fresh launcher.
class Despachador : public ::testing::Test {
 protected:
  Despachador() {
    l_.poner_catalogo({prueba::juego_publicado("uno"), prueba::juego_publicado("dos")});
    l_.publicar(
        prueba::Lanzador::indice("uno", 3, {l_.fichero("juego.bin", "ejecutable"), l_.fichero("datos.pak", "datos")}));
  }

  prueba::Lanzador l_;
};

TEST_F(Despachador, SoloLosNombresExactosSonOrdenes) {
  const std::vector<std::string> ajenos = {"",
                                           "Jugar",
                                           "JUGAR",
                                           "jugar ",
                                           " jugar",
                                           "jugar\n",
                                           "jugaR",
                                           "ver_catalogo ",
                                           "Cancelar",
                                           "abrir-web",
                                           "instalar_juegos",
                                           "instalar_jueg",
                                           "desinstalar",
                                           "abrir_carpeta_addon",
                                           "actualizar_lanzadora",
                                           std::string("ver_catalogo\0", 13)};
  for (const std::string& nombre : ajenos) {
    SCOPED_TRACE("«" + nombre + "»");
    bool llamada = false;
    plataforma::Respuesta respuesta([&](plataforma::Desenlace, std::string) { llamada = true; });
    EXPECT_FALSE(despachar_orden(l_.mando(), nombre, R"({"id":"uno","url":"https://a.b/","nombre":"x"})", respuesta));
    // The call is left to the shell, which rejects it with its own text.
    EXPECT_FALSE(respuesta.respondida());
    EXPECT_FALSE(llamada);
  }
  EXPECT_EQ(plataforma::orden_no_encontrada("jugar "), "Command jugar  not found");
  EXPECT_TRUE(l_.servidor().solicitudes().empty());
  EXPECT_EQ(l_.mando().tareas.en_curso(), 0u);
}

TEST_F(Despachador, ArgumentoQueFaltaODeOtroTipo) {
  struct Caso {
    std::string orden;
    std::string argumentos;
    std::string texto;
  };
  auto falta = [](std::string orden, std::string clave) {
    return "invalid args `" + clave + "` for command `" + orden + "`: command " + orden + " missing required key " +
           clave;
  };
  auto tipo = [](std::string orden, std::string clave, std::string cual) {
    return "invalid args `" + clave + "` for command `" + orden + "`: type must be string, but is " + cual;
  };
  const std::vector<Caso> casos = {
      {"estado_juego", "{}", falta("estado_juego", "id")},
      {"estado_juego", R"({"Id":"uno","url":"uno"})", falta("estado_juego", "id")},
      {"servidor", "no es json", falta("servidor", "id")},
      {"jugar", R"(["uno"])", falta("jugar", "id")},
      {"instalar_juego", "{}", falta("instalar_juego", "id")},
      {"reparar_juego", R"({"id":5})", tipo("reparar_juego", "id", "number")},
      {"desinstalar_juego", R"({"id":null})", tipo("desinstalar_juego", "id", "null")},
      {"instalar_juego", R"({"id":["uno"]})", tipo("instalar_juego", "id", "array")},
      {"abrir_carpeta", R"({"id":true})", tipo("abrir_carpeta", "id", "boolean")},
      {"abrir_web", R"({"id":"https://a.b/"})", falta("abrir_web", "url")},
      {"abrir_web", R"({"url":{"u":1}})", tipo("abrir_web", "url", "object")},
      {"instalar_addon", "{}", falta("instalar_addon", "nombre")},
      {"quitar_addon", R"({"nombre":1.5})", tipo("quitar_addon", "nombre", "number")},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.orden + " " + caso.argumentos);
    const Contestacion c = l_.llamar(caso.orden, caso.argumentos);
    EXPECT_EQ(c, rechazada(caso.texto));
    // The command's own steps never ran: no guard taken, nothing fetched.
    EXPECT_EQ(c.libres_al_responder, 1);
  }
  EXPECT_TRUE(l_.servidor().solicitudes().empty());
  // Keys a command does not use are ignored.
  EXPECT_EQ(l_.llamar("cancelar", R"({"id":5,"url":null})"), resuelta("null"));
}

TEST_F(Despachador, UnaSolaOrdenGuardadaALaVez) {
  // With the event door shut the install that holds the guard cannot end.
  l_.emisor().cerrar();
  auto a = l_.lanzar("instalar_juego", R"({"id":"uno"})");
  auto b = l_.lanzar("instalar_juego", R"({"id":"uno"})");
  ASSERT_TRUE(prueba::esperar_hasta([&] { return a->respondida() || b->respondida(); }));
  auto perdedora = a->respondida() ? a : b;
  auto ganadora = a->respondida() ? b : a;
  EXPECT_EQ(perdedora->esperar(), rechazada(ocupado));
  EXPECT_EQ(l_.est().cerrojo.libres(), 0);

  // Every other guarded command is turned away at once; a missing argument
  // is reported before the guard is even tried; unguarded commands run.
  EXPECT_EQ(l_.llamar("reparar_juego", R"({"id":"uno"})"), rechazada(ocupado));
  EXPECT_EQ(l_.llamar("desinstalar_juego", R"({"id":"uno"})"), rechazada(ocupado));
  EXPECT_EQ(
      l_.llamar("instalar_juego", "{}"),
      rechazada("invalid args `id` for command `instalar_juego`: command instalar_juego missing required key id"));
  const Contestacion estado = l_.llamar("estado_juego", R"({"id":"uno"})");
  EXPECT_EQ(estado.desenlace, plataforma::Desenlace::resuelta) << estado.texto;
  EXPECT_EQ(l_.llamar("ver_catalogo").desenlace, plataforma::Desenlace::resuelta);
  EXPECT_FALSE(ganadora->respondida());

  l_.emisor().abrir();
  const Contestacion ganada = ganadora->esperar();
  EXPECT_EQ(ganada, resuelta("3"));
  // The guard was free again before the answer left.
  EXPECT_EQ(ganada.libres_al_responder, 1);

  // A third one after the first has answered is accepted.
  const Contestacion tercera = l_.llamar("desinstalar_juego", R"({"id":"uno"})");
  EXPECT_EQ(tercera, resuelta("null"));
  EXPECT_EQ(tercera.libres_al_responder, 1);
  EXPECT_EQ(l_.llamar("instalar_juego", R"({"id":"uno"})"), resuelta("3"));
}

TEST_F(Despachador, UnFalloDaLaGuardaAntesDeResponder) {
  struct Caso {
    std::string orden;
    std::string argumentos;
    std::string texto;
  };
  const std::vector<Caso> casos = {
      {"instalar_juego", R"({"id":"nadie"})", "no hay ningún juego «nadie»"},
      {"reparar_juego", R"({"id":"uno"})", "el juego no está instalado"},
      {"desinstalar_juego", R"({"id":"Uno"})", "no hay ningún juego «Uno»"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.orden);
    const Contestacion c = l_.llamar(caso.orden, caso.argumentos);
    EXPECT_EQ(c, rechazada(caso.texto));
    EXPECT_EQ(c.libres_al_responder, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(l_.raiz()));
}

TEST_F(Despachador, CancelarAntesNoAlcanzaALaInstalacionYDuranteLaDescargaSi) {
  // Sent while nothing runs: it stays set, and the next install clears it.
  auto g = l_.lanzar("cancelar", "{}");
  EXPECT_TRUE(g->respondida());
  EXPECT_EQ(g->esperar(), resuelta("null"));
  EXPECT_TRUE(l_.est().cancelacion->load());
  EXPECT_EQ(l_.llamar("instalar_juego", R"({"id":"uno"})"), resuelta("3"));
  EXPECT_FALSE(l_.est().cancelacion->load());

  // During a download: the host holds an object's body after its first
  // bytes until the cancel has been answered; the flag is looked at with the
  // next piece.
  const Fichero lento = l_.fichero("lento.bin", std::string(4000, 'l'));
  l_.publicar(prueba::Lanzador::indice("dos", 1, {l_.fichero("dos.bin", "x"), lento}));
  const std::string ruta_lento = prueba::direccion_de_objeto(lento.sha256);
  l_.servidor().fijar(ruta_lento, {.parar_tras = 10, .compuerta = "cancelado"});
  auto instalacion = l_.lanzar("instalar_juego", R"({"id":"dos"})");
  const bool pedido = l_.servidor().esperar_solicitudes(ruta_lento, 1);
  EXPECT_EQ(l_.llamar("cancelar"), resuelta("null"));
  l_.servidor().abrir("cancelado");
  ASSERT_TRUE(pedido);
  const Contestacion c = instalacion->esperar();
  EXPECT_EQ(c, rechazada("cancelado"));
  EXPECT_EQ(c.libres_al_responder, 1);
  EXPECT_FALSE(std::filesystem::exists(l_.raiz() / "dos" / "instalado.json"));
  // The flag stays set until the next install or repair takes the guard.
  EXPECT_TRUE(l_.est().cancelacion->load());
  EXPECT_EQ(l_.llamar("reparar_juego", R"({"id":"uno"})"), resuelta("0"));
  EXPECT_FALSE(l_.est().cancelacion->load());
}

TEST_F(Despachador, LasOrdenesRapidasHanRespondidoAlVolver) {
  struct Caso {
    std::string orden;
    std::string argumentos;
    Contestacion esperada;
  };
  const std::vector<Caso> casos = {
      {"cancelar", "{}", resuelta("null")},
      {"abrir_web", R"({"url":"http://example.com/"})", rechazada("solo se abren páginas https")},
      {"abrir_carpeta", R"({"id":".."})", rechazada("no hay ningún juego «..»")},
      // A documents folder that is a file: the AddOns folder cannot be made.
      {"abrir_carpeta_addons", "{}", rechazada("Not a directory")},
  };
  prueba::escribir(l_.documentos(), "un fichero");
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.orden);
    bool conocida = false;
    auto g = l_.lanzar(caso.orden, caso.argumentos, &conocida);
    EXPECT_TRUE(conocida);
    EXPECT_TRUE(g->respondida());
    EXPECT_EQ(g->esperar(), caso.esperada);
  }
  EXPECT_EQ(l_.mando().tareas.en_curso(), 0u);
}

TEST_F(Despachador, LasOrdenesDeAddonsGuardadasEsperanLaGuardaYLasDemasNo) {
  // The listing and the launcher's version run beside a guarded operation;
  // the two add-on changes are turned away at once.
  std::optional<Cerrojo::Permiso> permiso;
  if (auto tomado = tomar_cerrojo(l_.est())) permiso.emplace(std::move(*tomado));
  ASSERT_TRUE(permiso.has_value());
  EXPECT_EQ(l_.llamar("ver_addons").desenlace, plataforma::Desenlace::resuelta);
  EXPECT_EQ(l_.llamar("lanzador").desenlace, plataforma::Desenlace::resuelta);
  EXPECT_EQ(l_.llamar("instalar_addon", R"({"nombre":"HolaSelmora"})"), rechazada(ocupado));
  EXPECT_EQ(l_.llamar("quitar_addon", R"({"nombre":"HolaSelmora"})"), rechazada(ocupado));
  EXPECT_EQ(l_.est().cerrojo.libres(), 0);

  // Once free, they take it, give it back before answering, and leave the
  // cancel flag as it was.
  permiso.reset();
  cancelar(l_.est());
  const Contestacion quitar = l_.llamar("quitar_addon", R"({"nombre":"HolaSelmora"})");
  EXPECT_EQ(quitar.desenlace, plataforma::Desenlace::rechazada);
  EXPECT_EQ(quitar.libres_al_responder, 1);
  const Contestacion instalar = l_.llamar("instalar_addon", R"({"nombre":"HolaSelmora"})");
  EXPECT_EQ(instalar.desenlace, plataforma::Desenlace::rechazada);
  EXPECT_EQ(instalar.libres_al_responder, 1);
  EXPECT_TRUE(l_.est().cancelacion->load());
}

TEST(Cerrojo, DeMuchosIntentosSimultaneosSoloUnoGana) {
  Estado est{*url::Url::analizar("https://a.b/"), *url::Url::analizar("https://a.b/"), *crear_cliente_http()};
  for (int ronda = 0; ronda < 50; ++ronda) {
    std::atomic<int> ganadores = 0;
    std::vector<std::optional<Cerrojo::Permiso>> permisos(8);
    std::vector<std::thread> hilos;
    for (int i = 0; i < 8; ++i) {
      hilos.emplace_back([&, i] {
        if (auto p = tomar_cerrojo(est)) {
          ++ganadores;
          permisos[i].emplace(std::move(*p));
        }
      });
    }
    for (auto& h : hilos) h.join();
    ASSERT_EQ(ganadores.load(), 1) << "ronda " << ronda;
    EXPECT_EQ(est.cerrojo.libres(), 0);
    permisos.clear();
    EXPECT_EQ(est.cerrojo.libres(), 1);
  }
}

}  // namespace
}  // namespace tovira
