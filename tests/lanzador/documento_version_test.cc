/*
 * Tests the fetching of a game's version document and of a build index over the in-process test
 * host. Relative entries are resolved against the catalogue's address, and every version fetch
 * carries a `c=<seconds>` query mark. The tests also check the order in which a bad document is
 * rejected, and the size limit, which is looser for indexes than for version documents. Each test
 * builds its own host and an `Estado` pointing at it, then calls `bajar_version` or `bajar_indice`
 * with games built by `juego_con`.
 */
#include "lanzador/documento_version.h"

#include <gtest/gtest.h>

#include <memory>

#include "comun/servidor_prueba.h"
#include "documentos/rutas.h"
#include "plataforma/plataforma.h"

namespace tovira {
namespace {

using namespace std::chrono_literals;

// The key under which `juego_con` stores a game's entry in `plataformas`; the lookup in
// `bajar_version` uses this exact spelling.
const std::string plataforma_propia(plataforma::nombre_plataforma);

// Returns a valid version document. `cambios` is spliced in just before the closing brace, so it
// must begin with a comma, as in the repeated-key case below.
std::string version_json(std::string_view cambios = "") {
  std::string base = R"({"formato":"rirozurozaz.version-escritorio/1","juego":"uno","plataforma":"x",)"
                     R"("codigo":7,"minimo":6,"indice":"indice.json","bytes":10,"ejecutable":"bin/juego")";
  return base + std::string(cambios) + "}";
}

// The catalogue address is the host's published catalogue path, so a relative entry such as
// "juegos/uno/version.json" resolves to "/descargas/escritorio/juegos/uno/version.json". The
// add-on address is only there to fill the state.
std::unique_ptr<Estado> estado_para(const prueba::ServidorPrueba& servidor) {
  auto cliente = crear_cliente_http({.espera_conexion = 2s, .espera_lectura = 5s});
  EXPECT_TRUE(cliente.has_value());
  return std::unique_ptr<Estado>(new Estado{
      *url::Url::analizar(servidor.direccion(ruta_publicada(fichero_catalogo))),
      *url::Url::analizar(servidor.direccion("/api/addons")), *cliente});
}

// A game whose only platform entry is this platform's, set to `direccion`, which may be a relative
// path, an absolute path or a full URL.
Juego juego_con(std::string direccion) {
  Juego juego;
  juego.id = "uno";
  juego.nombre = "Mi Juego";
  juego.plataformas[plataforma_propia] = std::move(direccion);
  return juego;
}

// The mark is appended after an existing query with '&', or after a new '?' when there is none. A
// bare trailing '?' gets no '&', and a fragment stays last. An existing `c=` is kept rather than
// replaced, and escapes and a doubled '?' pass through untouched.
TEST(MarcaDeTiempo, ElParCVaAntesDelFragmento) {
  struct Caso {
    std::string direccion;
    std::string esperada;
  };
  const std::vector<Caso> casos = {
      {"https://h.example/v.json", "https://h.example/v.json?c=1700000000"},
      {"https://h.example/v.json?canal=beta", "https://h.example/v.json?canal=beta&c=1700000000"},
      {"https://h.example/v.json?", "https://h.example/v.json?c=1700000000"},
      {"https://h.example/v.json#notas", "https://h.example/v.json?c=1700000000#notas"},
      {"https://h.example/v.json?a=1#f", "https://h.example/v.json?a=1&c=1700000000#f"},
      {"https://h.example/v.json?c=5", "https://h.example/v.json?c=5&c=1700000000"},
      {"https://h.example/v.json??x", "https://h.example/v.json??x&c=1700000000"},
      {"https://h.example/v.json?a%20b=%C3%B1", "https://h.example/v.json?a%20b=%C3%B1&c=1700000000"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.direccion);
    auto direccion = url::Url::analizar(caso.direccion);
    ASSERT_TRUE(direccion.has_value()) << direccion.error();
    EXPECT_EQ(con_marca_de_tiempo(*direccion, 1700000000).texto(), caso.esperada);
  }
}

// Covers the three forms of entry: a path relative to the catalogue's folder, a path absolute on
// the same host, and a full URL on another host.
TEST(BajarVersion, ResuelveLaEntradaDeLaPlataformaContraElCatalogo) {
  prueba::ServidorPrueba servidor;
  prueba::ServidorPrueba otro;
  servidor.poner_cuerpo("/descargas/escritorio/juegos/uno/version.json", version_json());
  servidor.poner_cuerpo("/otra/version.json", version_json());
  otro.poner_cuerpo("/v.json", version_json());
  auto est = estado_para(servidor);

  struct Caso {
    std::string entrada;
    const prueba::ServidorPrueba* servidor;
    std::string ruta;
  };
  const std::vector<Caso> casos = {
      {"juegos/uno/version.json", &servidor, "/descargas/escritorio/juegos/uno/version.json"},
      {"/otra/version.json", &servidor, "/otra/version.json"},
      {otro.direccion("/v.json"), &otro, "/v.json"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.entrada);
    auto bajada = bajar_version(*est, juego_con(caso.entrada));
    ASSERT_TRUE(bajada.has_value()) << bajada.error();
    EXPECT_EQ(bajada->version.codigo, 7u);
    EXPECT_EQ(bajada->direccion.texto(), caso.servidor->direccion(caso.ruta));
    // The address handed back is the document's own, without the mark sent on the wire.
    EXPECT_FALSE(bajada->direccion.consulta().has_value());

    auto pedidas = caso.servidor->solicitudes(caso.ruta);
    ASSERT_FALSE(pedidas.empty());
    const std::string objetivo = pedidas.back().ruta;
    // `rfind(..., 0) == 0` is a starts-with test: the request must be the route followed at once
    // by "?c=".
    EXPECT_EQ(objetivo.rfind(caso.ruta + "?c=", 0), 0u) << objetivo;
    // Skips the route plus the three characters of "?c=" and reads the seconds. They must be
    // within five seconds of now.
    const auto segundos = std::stoull(objetivo.substr(caso.ruta.size() + 3));
    EXPECT_NEAR(static_cast<double>(segundos), static_cast<double>(segundos_unix()), 5.0);
  }
}

// Each document passes the checks before the one it fails. The wrong format is reported ahead of
// code 0 and the bad executable; code 0 is reported ahead of the executable; `minimo` above
// `codigo` fails, while equal passes. With `minimo` 0, the checks then reject a backslash, a drive
// prefix, a ".." step and an empty executable.
TEST(BajarVersion, FallosEnSuOrden) {
  prueba::ServidorPrueba servidor;
  auto est = estado_para(servidor);
  struct Caso {
    std::string documento;
    std::string error;
  };
  const std::vector<Caso> casos = {
      {version_json(R"(,"formato":"rirozurozaz.version-escritorio/2")"), ""},  // repeated key: not a record
      {R"({"formato":"x","juego":"uno","plataforma":"x","codigo":0,"minimo":0,"indice":"i","bytes":1,"ejecutable":"a\\b"})",
       "version.json no es rirozurozaz.version-escritorio/1"},
      {R"({"formato":"rirozurozaz.version-escritorio/1","juego":"uno","plataforma":"x","codigo":0,"minimo":0,"indice":"i","bytes":1,"ejecutable":"a\\b"})",
       "version.json: código o mínimo no válidos"},
      {R"({"formato":"rirozurozaz.version-escritorio/1","juego":"uno","plataforma":"x","codigo":7,"minimo":8,"indice":"i","bytes":1,"ejecutable":"a"})",
       "version.json: código o mínimo no válidos"},
      {R"({"formato":"rirozurozaz.version-escritorio/1","juego":"uno","plataforma":"x","codigo":7,"minimo":7,"indice":"i","bytes":1,"ejecutable":"a"})",
       "ok"},
      {R"({"formato":"rirozurozaz.version-escritorio/1","juego":"uno","plataforma":"x","codigo":7,"minimo":0,"indice":"i","bytes":1,"ejecutable":"a\\b"})",
       "version.json: ejecutable no válido"},
      {R"({"formato":"rirozurozaz.version-escritorio/1","juego":"uno","plataforma":"x","codigo":7,"minimo":0,"indice":"i","bytes":1,"ejecutable":"c:juego"})",
       "version.json: ejecutable no válido"},
      {R"({"formato":"rirozurozaz.version-escritorio/1","juego":"uno","plataforma":"x","codigo":7,"minimo":0,"indice":"i","bytes":1,"ejecutable":"a/../b"})",
       "version.json: ejecutable no válido"},
      {R"({"formato":"rirozurozaz.version-escritorio/1","juego":"uno","plataforma":"x","codigo":7,"minimo":0,"indice":"i","bytes":1,"ejecutable":""})",
       "version.json: ejecutable no válido"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.documento);
    servidor.poner_cuerpo("/v.json", caso.documento);
    auto bajada = bajar_version(*est, juego_con("/v.json"));
    // "ok" marks a document that must be accepted. An empty error marks one that must fail to
    // decode at all.
    if (caso.error == "ok") {
      EXPECT_TRUE(bajada.has_value()) << bajada.error();
    } else if (caso.error.empty()) {
      ASSERT_FALSE(bajada.has_value());
      // A decoding failure is prefixed with the entry text as given ("/v.json"), not the resolved
      // address.
      EXPECT_EQ(bajada.error(), "/v.json no es lo esperado: error decoding response body");
    } else {
      ASSERT_FALSE(bajada.has_value());
      EXPECT_EQ(bajada.error(), caso.error);
    }
  }
}

TEST(BajarVersion, SinLaPlataformaOConDireccionMala) {
  prueba::ServidorPrueba servidor;
  auto est = estado_para(servidor);

  Juego sin_plataforma = juego_con("v.json");
  sin_plataforma.plataformas.clear();
  std::string mayusculas = plataforma_propia;
  // Only the first letter changes, so a lookup that ignored case would find the entry; the
  // expected failure shows the match is exact.
  mayusculas[0] = static_cast<char>(std::toupper(mayusculas[0]));
  sin_plataforma.plataformas[mayusculas] = "v.json";
  auto bajada = bajar_version(*est, sin_plataforma);
  ASSERT_FALSE(bajada.has_value());
  // The message names the game by `nombre`, not `id`.
  EXPECT_EQ(bajada.error(), "Mi Juego aún no está para " + plataforma_propia);

  // Port 99999 makes the address fail to parse. The parser's error is returned as is, and the host
  // sees no request at all.
  auto mala = bajar_version(*est, juego_con("https://ejemplo.invalid:99999/v.json"));
  ASSERT_FALSE(mala.has_value());
  EXPECT_EQ(mala.error(), "invalid port number");
  EXPECT_TRUE(servidor.solicitudes().empty());
}

TEST(BajarIndice, SeBajaTalCual) {
  prueba::ServidorPrueba servidor;
  servidor.poner_cuerpo("/i.json",
                        R"({"formato":"rirozurozaz.indice/1","juego":"uno","plataforma":"x","codigo":7,)"
                        R"("ejecutable":"a","bytes":1,"ficheros":[]})");
  auto cliente = crear_cliente_http();
  ASSERT_TRUE(cliente.has_value());
  // The index address is used exactly as given: its own query stays, and no `c=` mark is added.
  auto indice = bajar_indice(*cliente, *url::Url::analizar(servidor.direccion("/i.json?x=1")));
  ASSERT_TRUE(indice.has_value()) << indice.error();
  EXPECT_EQ(indice->codigo, 7u);
  EXPECT_EQ(servidor.solicitudes().at(0).ruta, "/i.json?x=1");
}

// An index lists every file of a build and may be far larger than the other
// documents, whose limit stays low.
TEST(BajarIndice, UnIndiceMayorQueLosDemasDocumentos) {
  prueba::ServidorPrueba servidor;
  // 17 MiB of trailing spaces, which keeps the JSON valid but puts both bodies above the 16 MB
  // limit that `bajar_version` enforces.
  const std::string relleno(std::size_t{17} << 20, ' ');
  servidor.poner_cuerpo("/descargas/escritorio/i.json",
                        R"({"formato":"rirozurozaz.indice/1","juego":"uno","plataforma":"x","codigo":7,)"
                        R"("ejecutable":"a","bytes":1,"ficheros":[]})" + relleno);
  servidor.poner_cuerpo("/descargas/escritorio/juegos/uno/version.json", version_json() + relleno);
  auto est = estado_para(servidor);
  // The same client serves both fetches, so the difference in limit comes from the call, not from
  // the client.
  auto indice = bajar_indice(est->cliente, *url::Url::analizar(servidor.direccion("/descargas/escritorio/i.json")));
  ASSERT_TRUE(indice.has_value()) << indice.error();
  EXPECT_EQ(indice->codigo, 7u);
  auto version = bajar_version(*est, juego_con("juegos/uno/version.json"));
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error(), "/descargas/escritorio/juegos/uno/version.json no es lo esperado: pasa de 16 MB");
}

}  // namespace
}  // namespace tovira
