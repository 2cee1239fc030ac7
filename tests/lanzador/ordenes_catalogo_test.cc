// ver_catalogo and servidor: the library and the state of a game's world.
#include "lanzador/ordenes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lanzador/mando_prueba.h"
#include "plataforma/plataforma.h"

namespace tovira {
namespace {

using prueba::Lanzador;
using prueba::rechazada;
using prueba::resuelta;

// The platform's own name, as the catalogue answer gives it in "plataforma".
const std::string plataforma_propia(plataforma::nombre_plataforma);

TEST(VerCatalogo, UnaPeticionPorEjecucionYOtraTrasUnFallo) {
  Lanzador l;
  // Keys in another order than the answer's, no `nombre`, two platforms.
  l.servidor().poner_cuerpo(
      prueba::ruta_catalogo,
      R"({"juegos":[{"argumentos":["-a","b c"],"plataformas":{"windows":"w.json","linux":"l.json"},)"
      R"("nombre":"Uno","id":"uno","lema":"El «primero»","web":"https://uno.example/"},)"
      R"({"id":"dos","nombre":"Dos","plataformas":{},"extra":1}],"formato":"rirozurozaz.catalogo/1"})");
  // Only the first request gets the queued 503, so the first call is refused and the next one
  // fetches the body.
  l.servidor().encolar(prueba::ruta_catalogo, {.estado = 503});

  EXPECT_EQ(l.llamar("ver_catalogo"), rechazada("/descargas/escritorio/catalogo.json contesta 503"));
  // In the answer, keys follow its own order and missing fields become empty strings or arrays.
  // Platforms come sorted by key (linux before windows), the unknown "extra" field is dropped, and
  // the top-level nombre is empty.
  const std::string esperado =
      R"({"nombre":"","plataforma":")" + plataforma_propia +
      R"(","juegos":[{"id":"uno","nombre":"Uno","lema":"El «primero»","web":"https://uno.example/","noticias":"",)"
      R"("mundo":"","plataformas":{"linux":"l.json","windows":"w.json"},"argumentos":["-a","b c"]},)"
      R"({"id":"dos","nombre":"Dos","lema":"","web":"","noticias":"","mundo":"","plataformas":{},"argumentos":[]}]})";
  EXPECT_EQ(l.llamar("ver_catalogo"), resuelta(esperado));
  // The third call reuses the catalogue kept by the second; with the failed first one that makes
  // the two requests counted at the end.
  EXPECT_EQ(l.llamar("ver_catalogo"), resuelta(esperado));
  // Game "dos" names no world document, so it is offline with no fetch.
  EXPECT_EQ(l.llamar("servidor", R"({"id":"dos"})"), resuelta(R"({"en_linea":false,"jugadores":0,"contenido":null})"));
  EXPECT_EQ(l.llamar("servidor", R"({"id":"tres"})"), rechazada("no hay ningún juego «tres»"));
  EXPECT_EQ(l.servidor().solicitudes(prueba::ruta_catalogo).size(), 2u);
}

TEST(Servidor, LeeSoloLoQueCuentaDelDocumentoDelMundo) {
  Lanzador l;
  l.poner_catalogo({prueba::juego_publicado("uno", {}, "mundo.json")});
  // The catalogue names only "mundo.json"; it is resolved against the catalogue's own address.
  const std::string ruta = "/descargas/escritorio/mundo.json";  // relative to the catalogue
  struct Caso {
    std::string nombre;
    prueba::Respuesta respuesta;
    std::string esperado;
  };
  auto cuerpo = [](std::string texto) { return prueba::Respuesta{.cuerpo = std::move(texto)}; };
  const std::string fuera = R"({"en_linea":false,"jugadores":0,"contenido":null})";
  const std::string vacio = R"({"en_linea":true,"jugadores":0,"contenido":null})";
  // jugadores counts only as a whole number up to 2^64−1, otherwise 0. Only activo false sets
  // offline. contenido is the first world in document order with a string contenido, so "de b"
  // beats the number under "a", and an empty string still counts. A failed, non-JSON, empty or cut
  // answer gives the offline result.
  const std::vector<Caso> casos = {
      {"inactivo con 12", cuerpo(R"({"activo":false,"jugadores":12})"),
       R"({"en_linea":false,"jugadores":12,"contenido":null})"},
      {"activo como texto", cuerpo(R"({"activo":"no","jugadores":3})"),
       R"({"en_linea":true,"jugadores":3,"contenido":null})"},
      {"jugadores negativos", cuerpo(R"({"jugadores":-3})"), vacio},
      {"jugadores con fracción cero", cuerpo(R"({"jugadores":12.0})"), vacio},
      {"jugadores con fracción", cuerpo(R"({"jugadores":1.5})"), vacio},
      {"jugadores con exponente", cuerpo(R"({"jugadores":1e2})"), vacio},
      {"jugadores como texto", cuerpo(R"({"jugadores":"12"})"), vacio},
      {"jugadores en el límite", cuerpo(R"({"jugadores":18446744073709551615})"),
       R"({"en_linea":true,"jugadores":18446744073709551615,"contenido":null})"},
      {"jugadores pasado el límite", cuerpo(R"({"jugadores":18446744073709551616})"), vacio},
      {"mundos b, a, c",
       cuerpo(R"({"mundos":{"b":{"contenido":"de b"},"a":{"contenido":5},"c":{"contenido":"de c"}}})"),
       R"({"en_linea":true,"jugadores":0,"contenido":"de b"})"},
      {"contenido vacío cuenta", cuerpo(R"({"mundos":{"z":{},"y":"x","x":{"contenido":""}}})"),
       R"({"en_linea":true,"jugadores":0,"contenido":""})"},
      {"mundos como lista", cuerpo(R"({"mundos":[{"contenido":"x"}]})"), vacio},
      {"documento lista", cuerpo(R"([{"activo":false}])"), vacio},
      {"documento null", cuerpo("null"), vacio},
      {"404", {.estado = 404}, fuera},
      {"503", {.estado = 503, .cuerpo = R"({"activo":true})"}, fuera},
      {"no es JSON", cuerpo("<html>caído</html>"), fuera},
      {"cuerpo vacío", cuerpo(""), fuera},
      {"cortado", {.cuerpo = R"({"activo":true,"jugadores":5})", .cortar_tras = 10}, fuera},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // Each case gets its own fixed response and an empty request log, so the count below covers
    // this call alone.
    l.servidor().olvidar(ruta);
    l.servidor().fijar(ruta, caso.respuesta);
    l.servidor().borrar_registro();
    EXPECT_EQ(l.llamar("servidor", R"({"id":"uno"})"), resuelta(caso.esperado));
    const auto pedidas = l.servidor().solicitudes(ruta);
    ASSERT_EQ(pedidas.size(), 1u);     // no retry, never kept
    EXPECT_EQ(pedidas[0].ruta, ruta);  // no query pair added
  }
}

TEST(Servidor, SinMundoNoPideNadaYUnaDireccionMalaSeRechaza) {
  Lanzador l;
  // An absolute address to the host is used as it stands, not joined to the catalogue's.
  Juego absoluto = prueba::juego_publicado("abs", {}, l.servidor().direccion("/otro/estado.json"));
  l.poner_catalogo({prueba::juego_publicado("sin"), absoluto, prueba::juego_publicado("mal", {}, "https://[::1")});
  l.servidor().poner_cuerpo("/otro/estado.json", R"({"jugadores":7,"mundos":{"m":{"contenido":"selmora-2"}}})");

  EXPECT_EQ(l.llamar("servidor", R"({"id":"sin"})"), resuelta(R"({"en_linea":false,"jugadores":0,"contenido":null})"));
  EXPECT_EQ(l.servidor().solicitudes().size(), 1u);  // only the catalogue
  EXPECT_EQ(l.llamar("servidor", R"({"id":"abs"})"),
            resuelta(R"({"en_linea":true,"jugadores":7,"contenido":"selmora-2"})"));
  // A malformed world address is refused with the error that joining it to the catalogue address
  // gives.
  EXPECT_EQ(l.llamar("servidor", R"({"id":"mal"})"), rechazada(l.est().url_catalogo.unir("https://[::1").error()));
}

}  // namespace
}  // namespace tovira
