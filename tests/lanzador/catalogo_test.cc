/*
 * Tests loading the catalogue from a local test server through Estado. It covers the check order
 * and error texts, fetch errors passed through unchanged, one shared fetch for concurrent callers,
 * failures that are not kept, and a good catalogue that is kept even after the server is gone. It
 * also covers buscar_juego's exact-byte match and its first-match rule. Each test builds its own
 * server and Estado, so a catalogue kept by one test never reaches another.
 */
#include "lanzador/catalogo.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "comun/servidor_prueba.h"
#include "documentos/rutas.h"
#include "lanzador/estado.h"

namespace tovira {
namespace {

using namespace std::chrono_literals;

// "/descargas/escritorio/catalogo.json".
const std::string ruta_catalogo = ruta_publicada(fichero_catalogo);

// The games text is spliced in as is: comma-joined game objects, or "" for an empty list.
std::string catalogo_json(std::string_view juegos) {
  return std::string(R"({"formato":"rirozurozaz.catalogo/1","nombre":"Tovira","juegos":[)") + std::string(juegos) +
         "]}";
}

const std::string dos_juegos = catalogo_json(
    R"({"id":"selmora","nombre":"World of Selmora","plataformas":{"linux":"juegos/selmora/version.json"}},)"
    R"({"id":"otro-2","nombre":"Otro","plataformas":{}})");

// The catalogue URL points at the given path on this server, and the add-on URL at /api/addons.
// The 60-second waits leave room for the deliberately slow answers.
std::unique_ptr<Estado> estado_para(const prueba::ServidorPrueba& servidor, std::string_view ruta = ruta_catalogo) {
  auto cliente = crear_cliente_http({.espera_conexion = 60s, .espera_lectura = 60s});
  EXPECT_TRUE(cliente.has_value());
  return std::unique_ptr<Estado>(new Estado{*url::Url::analizar(servidor.direccion(ruta)),
                                            *url::Url::analizar(servidor.direccion("/api/addons")), *cliente});
}

TEST(Catalogo, ComprobacionesEnOrdenConSusTextos) {
  struct Caso {
    std::string documento;
    std::string error;  // "" = accepted
  };
  auto con_id = [](std::string id) {
    return catalogo_json(R"({"id":")" + id + R"(","nombre":"N","plataformas":{}})");
  };
  // The checks run in order. formato must match exactly, even a trailing space fails. Then juegos
  // must be non-empty, then each game in turn. An id needs 2 to 32 lowercase letters, digits or
  // hyphens, and a game needs a non-empty nombre. A bad formato with valid games, and "otro" with
  // no games, both report the formato, which shows it comes first. The last case stops at
  // "sin-nombre" before ever reaching "X".
  const std::vector<Caso> casos = {
      {R"({"formato":"rirozurozaz.catalogo/2","juegos":[{"id":"ab","nombre":"N","plataformas":{}}]})",
       "el catálogo no es rirozurozaz.catalogo/1"},
      {R"({"formato":"rirozurozaz.catalogo/1 ","juegos":[{"id":"ab","nombre":"N","plataformas":{}}]})",
       "el catálogo no es rirozurozaz.catalogo/1"},
      {R"({"formato":"otro","juegos":[]})", "el catálogo no es rirozurozaz.catalogo/1"},
      {catalogo_json(""), "el catálogo no trae juegos"},
      {con_id("a"), "juego sin id o sin nombre: «a»"},
      {con_id("ab"), ""},
      {con_id(std::string(32, 'x')), ""},
      {con_id(std::string(33, 'x')), "juego sin id o sin nombre: «" + std::string(33, 'x') + "»"},
      {con_id("Mi-juego"), "juego sin id o sin nombre: «Mi-juego»"},
      {con_id("mi juego"), "juego sin id o sin nombre: «mi juego»"},
      {con_id("mi_juego"), "juego sin id o sin nombre: «mi_juego»"},
      {con_id("mi-juego-2"), ""},
      {con_id(""), "juego sin id o sin nombre: «»"},
      {catalogo_json(R"({"id":"bueno","nombre":"N","plataformas":{}},{"id":"sin-nombre","nombre":"","plataformas":{}},{"id":"X","nombre":"N","plataformas":{}})"),
       "juego sin id o sin nombre: «sin-nombre»"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.documento);
    prueba::ServidorPrueba servidor;
    servidor.poner_cuerpo(ruta_catalogo, caso.documento);
    auto est = estado_para(servidor);
    auto catalogo = cargar_catalogo(*est);
    if (caso.error.empty()) {
      EXPECT_TRUE(catalogo.has_value()) << catalogo.error();
    } else {
      ASSERT_FALSE(catalogo.has_value());
      EXPECT_EQ(catalogo.error(), caso.error);
    }
  }
}

TEST(Catalogo, LosTextosDelFetchPasanSinCambios) {
  prueba::ServidorPrueba servidor;
  // The 404 text carries the path and status as the fetch produced them.
  servidor.fijar(ruta_catalogo, {.estado = 404});
  auto est = estado_para(servidor);
  auto catalogo = cargar_catalogo(*est);
  ASSERT_FALSE(catalogo.has_value());
  EXPECT_EQ(catalogo.error(), "/descargas/escritorio/catalogo.json contesta 404");
}

TEST(Catalogo, MuchosALaVezHacenUnaSolaPeticion) {
  prueba::ServidorPrueba servidor;
  servidor.poner_cuerpo(ruta_catalogo, dos_juegos);
  // A slow answer keeps the first caller inside the fetch while the others queue.
  servidor.encolar(ruta_catalogo, {.espera_antes = 300ms});
  auto est = estado_para(servidor);

  constexpr int hilos = 8;
  // Each slot starts as a failure, so a thread that never stored its result fails the check below.
  std::vector<Resultado<Catalogo>> resultados(hilos, fallo("sin empezar"));
  std::vector<std::thread> trabajadores;
  for (int i = 0; i < hilos; ++i) {
    trabajadores.emplace_back([&, i] { resultados[i] = cargar_catalogo(*est); });
  }
  for (auto& t : trabajadores) t.join();

  // A single request shows that the other callers waited for the first fetch instead of making
  // their own.
  EXPECT_EQ(servidor.solicitudes(ruta_catalogo).size(), 1u);
  for (const auto& r : resultados) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->juegos.size(), 2u);
  }
}

TEST(Catalogo, DuranteUnCorteCadaUnoFallaTrasSuPropiaPeticion) {
  auto servidor = std::make_unique<prueba::ServidorPrueba>();
  servidor->poner_cuerpo(ruta_catalogo, dos_juegos);
  // Every request waits 100 ms and gets 503. The two callers overlap, yet each makes its own
  // request, so a failure is never shared or kept.
  servidor->fijar(ruta_catalogo, {.estado = 503, .espera_antes = 100ms});
  auto est = estado_para(*servidor);

  std::vector<Resultado<Catalogo>> resultados(2, fallo("sin empezar"));
  std::thread a([&] { resultados[0] = cargar_catalogo(*est); });
  std::thread b([&] { resultados[1] = cargar_catalogo(*est); });
  a.join();
  b.join();
  for (const auto& r : resultados) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "/descargas/escritorio/catalogo.json contesta 503");
  }
  EXPECT_EQ(servidor->solicitudes(ruta_catalogo).size(), 2u);

  // The host comes back: the next call fetches and keeps the catalogue...
  servidor->olvidar(ruta_catalogo);
  auto bien = cargar_catalogo(*est);
  ASSERT_TRUE(bien.has_value()) << bien.error();
  EXPECT_EQ(servidor->solicitudes(ruta_catalogo).size(), 3u);

  // ...which then outlives the host itself.
  servidor.reset();
  auto guardado = cargar_catalogo(*est);
  ASSERT_TRUE(guardado.has_value()) << guardado.error();
  EXPECT_EQ(*guardado, *bien);
}

TEST(Catalogo, LaCopiaEntregadaNoCambiaLaGuardada) {
  prueba::ServidorPrueba servidor;
  servidor.poner_cuerpo(ruta_catalogo, dos_juegos);
  auto est = estado_para(servidor);
  auto primera = cargar_catalogo(*est);
  ASSERT_TRUE(primera.has_value());
  // Emptying the returned catalogue leaves the kept one untouched, because callers get a copy.
  primera->juegos.clear();
  auto segunda = cargar_catalogo(*est);
  ASSERT_TRUE(segunda.has_value());
  EXPECT_EQ(segunda->juegos.size(), 2u);
}

TEST(BuscarJuego, PorBytesExactosYElPrimeroDeDos) {
  prueba::ServidorPrueba servidor;
  // Two games share one id; the one first in document order is the one found.
  servidor.poner_cuerpo(ruta_catalogo, catalogo_json(R"({"id":"mi-juego","nombre":"Primero","plataformas":{}},)"
                                                     R"({"id":"mi-juego","nombre":"Segundo","plataformas":{}})"));
  auto est = estado_para(servidor);

  auto encontrado = buscar_juego(*est, "mi-juego");
  ASSERT_TRUE(encontrado.has_value()) << encontrado.error();
  EXPECT_EQ(encontrado->nombre, "Primero");

  // Ids compare byte for byte, so a case change, a trailing space or a prefix all miss.
  for (std::string_view id : {"Mi-juego", "mi-juego ", "mi"}) {
    SCOPED_TRACE(id);
    auto nada = buscar_juego(*est, id);
    ASSERT_FALSE(nada.has_value());
    EXPECT_EQ(nada.error(), "no hay ningún juego «" + std::string(id) + "»");
  }
  // All four lookups were served from the one fetch.
  EXPECT_EQ(servidor.solicitudes(ruta_catalogo).size(), 1u);
}

TEST(BuscarJuego, SinCatalogoDaElTextoDelCatalogo) {
  prueba::ServidorPrueba servidor;
  servidor.poner_cuerpo(ruta_catalogo, catalogo_json(""));
  auto est = estado_para(servidor);
  // With a catalogue that fails its checks, the lookup reports the catalogue's own error, not "no
  // hay ningún juego".
  auto juego = buscar_juego(*est, "selmora");
  ASSERT_FALSE(juego.has_value());
  EXPECT_EQ(juego.error(), "el catálogo no trae juegos");
}

}  // namespace
}  // namespace tovira
