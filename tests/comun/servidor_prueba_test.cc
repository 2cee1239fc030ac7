/*
 * Tests the in-process test server by fetching its paths with the project's HTTP client and
 * comparing status, Content-Range and body against expected answers. The fixture owns one server
 * and one client, and pedir turns a path into a full address, optionally adds a Range header,
 * gathers the body chunk by chunk and reads Content-Range back from the libcurl handle. The tests
 * cover served folders, fixed bodies, byte ranges, damaged bodies, queued one-shot answers ahead
 * of fixed ones, the request log, gates that hold an answer until opened, and destroying the
 * server while a request waits.
 */
#include "comun/ficheros_prueba.h"
#include "comun/servidor_prueba.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "comun/carpeta_temporal.h"
#include "red/cliente_http.h"

namespace tovira::prueba {
namespace {

// What a GET of the host gave: status, Content-Range and body.
struct Visto {
  long estado = 0;
  // An answer without a Content-Range header leaves rango empty, which is how the tables below
  // write "no range".
  std::string rango, cuerpo;
  // The defaulted equality compares all three fields, so one EXPECT_EQ checks a whole answer.
  bool operator==(const Visto&) const = default;
};

// Googletest finds this through argument-dependent lookup, so a failed comparison prints status,
// bracketed range and body.
void PrintTo(const Visto& v, std::ostream* os) { *os << v.estado << " [" << v.rango << "] " << v.cuerpo; }

class ServidorPruebaTest : public ::testing::Test {
 protected:
  // An empty rango sends no Range header at all.
  Visto pedir(const std::string& ruta, const std::string& rango = "") {
    auto u = url::Url::analizar(servidor.direccion(ruta));
    EXPECT_TRUE(u.has_value());
    auto p = PeticionHttp::preparar(cliente, *u);
    EXPECT_TRUE(p.has_value());
    if (!rango.empty()) p->anadir_cabecera("Range", rango);
    Visto v;
    // The callback writes into v by reference while enviar runs; returning Seguir::si after each
    // chunk keeps the transfer going.
    p->al_recibir([&](std::string_view trozo) {
      v.cuerpo.append(trozo);
      return Seguir::si;
    });
    EXPECT_EQ(p->enviar(), std::nullopt);
    v.estado = p->codigo_de_estado();
    curl_header* h = nullptr;
    // Header index 0 with request -1 reads the last response's headers; if the header is missing,
    // rango stays empty.
    if (curl_easy_header(p->manejador(), "Content-Range", 0, CURLH_HEADER, -1, &h) == CURLHE_OK) v.rango = h->value;
    return v;
  }

  ServidorPrueba servidor;
  Cliente cliente = *crear_cliente_http();
};

TEST_F(ServidorPruebaTest, ContenidoRangosYComportamientos) {
  CarpetaTemporal carpeta;
  std::filesystem::create_directories(carpeta.ruta() / "a");
  prueba::escribir(carpeta.ruta() / "a" / "f.bin", "fichero");
  prueba::escribir(carpeta.ruta() / "secreto", "no");
  // The encoded traversal case below decodes to a/../../secreto, which resolves above the served
  // folder and must give 404.
  servidor.servir_carpeta(carpeta.ruta(), "/ficheros/");
  servidor.poner_cuerpo("/d", "0123456789");
  // Rango::ignorar makes the path answer 200 with the whole body even to a Range request, as the
  // /ignora case shows.
  servidor.fijar("/ignora", {.cuerpo = "0123456789", .rango = Rango::ignorar});
  // The /danado case expects byte 1 of "abc" to arrive bitwise inverted.
  servidor.fijar("/danado", {.cuerpo = "abc", .danar = {1, 9}});

  struct Caso {
    std::string ruta, rango;
    Visto esperado;
  } casos[] = {
      {"/d", "", {200, "", "0123456789"}},
      {"/d?c=1", "", {200, "", "0123456789"}},
      {"/d", "bytes=3-", {206, "bytes 3-9/10", "3456789"}},
      {"/d", "bytes=2-4", {206, "bytes 2-4/10", "234"}},
      {"/d", "bytes=5-99", {206, "bytes 5-9/10", "56789"}},
      {"/d", "bytes=-3", {206, "bytes 7-9/10", "789"}},
      {"/d", "bytes=10-", {416, "bytes */10", ""}},
      {"/d", "bytes=0-1,3-4", {200, "", "0123456789"}},
      {"/ignora", "bytes=3-", {200, "", "0123456789"}},
      {"/danado", "", {200, "", std::string("a") + static_cast<char>(~'b') + "c"}},
      {"/ficheros/a/f.bin", "bytes=4-", {206, "bytes 4-6/7", "ero"}},
      {"/ficheros/a%2F..%2F..%2Fsecreto", "", {404, "", ""}},
      {"/nada", "", {404, "", ""}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.ruta + " " + caso.rango);
    EXPECT_EQ(pedir(caso.ruta, caso.rango), caso.esperado);
  }
}

TEST_F(ServidorPruebaTest, ColaFijoYContenidoEnEseOrden) {
  servidor.poner_cuerpo("/x", "contenido");
  servidor.encolar("/x", {.estado = 404});
  servidor.encolar("/x", {.estado = 500, .cuerpo = "mal"});
  servidor.fijar("/x", {.cuerpo = "fijo"});
  std::vector<Visto> vistos;
  // The two queued answers are used one per request and in order, then the fixed one serves both
  // remaining requests; each query string differs, yet all reach "/x".
  for (int i = 0; i < 4; ++i) vistos.push_back(pedir("/x?i=" + std::to_string(i)));
  // olvidar drops the fixed answer, so the fifth request falls back to the content set by
  // poner_cuerpo.
  servidor.olvidar("/x");
  vistos.push_back(pedir("/x"));
  // A status of its own still sends the path's content unless a body is given.
  EXPECT_EQ(vistos, (std::vector<Visto>{{404, "", "contenido"}, {500, "", "mal"}, {200, "", "fijo"}, {200, "", "fijo"},
                                        {200, "", "contenido"}}));
  // The log keeps each request's query in ruta, so entry 1 is the second request.
  const auto registro = servidor.solicitudes("/x");
  ASSERT_EQ(registro.size(), 5u);
  EXPECT_EQ(registro[1].ruta, "/x?i=1");
  EXPECT_EQ(registro[1].metodo, "GET");
  EXPECT_EQ(servidor.solicitudes("/otra").size(), 0u);
}

TEST_F(ServidorPruebaTest, UnaCompuertaRetieneHastaQueSeAbre) {
  servidor.poner_cuerpo("/d", "0123456789");
  struct Caso {
    const char* nombre;
    Respuesta respuesta;
  };
  const std::vector<Caso> casos = {
      {"antes de la cabecera", {.compuerta = "a"}},
      {"a mitad del cuerpo", {.parar_tras = 4, .compuerta = "b"}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // Clearing the log makes esperar_solicitudes count only this round's request; in the second
    // round the first round's requests would otherwise already meet the count.
    servidor.borrar_registro();
    servidor.encolar("/d", caso.respuesta);
    std::atomic<bool> contestada{false};
    // The request runs on another thread because the gate holds it; contestada becomes true only
    // once pedir returns.
    auto en_curso = std::async(std::launch::async, [&] {
      Visto v = pedir("/d");
      contestada = true;
      return v;
    });
    // Waiting until the server has logged the request ensures the check below runs while the gate
    // is still shut.
    ASSERT_TRUE(servidor.esperar_solicitudes("/d", 1));
    // The gate is shut: whatever the speed of either side, no answer is whole.
    EXPECT_FALSE(contestada.load());
    // Opening the gate by its name releases the held answer, and the whole ten-byte body still
    // arrives, including the bytes after parar_tras.
    servidor.abrir(caso.respuesta.compuerta);
    EXPECT_EQ(en_curso.get(), (Visto{200, "", "0123456789"}));
    // An open gate stays open.
    servidor.encolar("/d", caso.respuesta);
    EXPECT_EQ(pedir("/d"), (Visto{200, "", "0123456789"}));
  }
}

TEST(ServidorPrueba, ParaSinEsperarAUnaCompuertaCerrada) {
  Cliente cliente = *crear_cliente_http();
  // The server sits in a unique_ptr so that reset can destroy it while the request is still held.
  auto servidor = std::make_unique<ServidorPrueba>();
  servidor->fijar("/retenida", {.cuerpo = "nunca", .compuerta = "nunca"});
  auto u = url::Url::analizar(servidor->direccion("/retenida"));
  ASSERT_TRUE(u.has_value());
  auto en_curso = std::async(std::launch::async, [&] {
    auto p = PeticionHttp::preparar(cliente, *u);
    EXPECT_TRUE(p.has_value());
    EXPECT_EQ(p->enviar(), std::nullopt);
    return p->codigo_de_estado();
  });
  ASSERT_TRUE(servidor->esperar_solicitudes(1));
  // The gate "nunca" is never opened; the 503 below shows that destruction answers the held
  // request rather than waiting on it.
  servidor.reset();
  EXPECT_EQ(en_curso.get(), 503);
}

}  // namespace
}  // namespace tovira::prueba
