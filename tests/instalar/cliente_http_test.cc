#include "instalar/cliente_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comun/autoridad_prueba.h"
#include "comun/carpeta_temporal.h"
#include "comun/servidor_prueba.h"
#include "indice/registros.h"
#include "instalar/bajar_json.h"
#include "plataforma/entorno_temporal.h"

namespace tovira {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using prueba::Respuesta;
using prueba::ServidorPrueba;

url::Url direccion(const std::string& texto) {
  auto u = url::Url::analizar(texto);
  EXPECT_TRUE(u.has_value()) << texto;
  return *u;
}

// A port of 127.0.0.1 where nobody listens: bound once, then released.
int puerto_cerrado() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t largo = sizeof a;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &largo), 0);
  ::close(s);
  return ntohs(a.sin_port);
}

Cliente cliente_de(const OpcionesCliente& opciones = {}) {
  auto c = crear_cliente_http(opciones);
  EXPECT_TRUE(c.has_value()) << c.error();
  return *c;
}

// The text of a failed fetch, or "ok <value>" for a success.
std::string resultado(const Resultado<json>& r) { return r ? "ok " + r->dump() : r.error(); }

class ClienteHttpTest : public ::testing::Test {
 protected:
  ServidorPrueba servidor;
  Cliente cliente = cliente_de();
  const std::string cerrado = "http://127.0.0.1:" + std::to_string(puerto_cerrado());
};

TEST_F(ClienteHttpTest, SinRespuestaNombraElAnfitrionYLaDireccionSinCredenciales) {
  servidor.encadenar_redirecciones("/diez", 10, "/fin.json");
  servidor.encadenar_redirecciones("/once", 11, "/fin.json");
  servidor.fijar("/a-cerrado", prueba::redireccion(cerrado + "/x.json?c=1"));
  servidor.fijar("/a-credenciales", prueba::redireccion("http://eva:clave@" + cerrado.substr(7) + "/y"));
  servidor.fijar("/a-ftp", prueba::redireccion("ftp://eva:clave@127.0.0.1/z"));
  const std::string local = servidor.direccion("");
  struct Caso {
    std::string direccion, esperado;
  } casos[] = {
      {"file:///C:/catalogo.json", "sin conexión con : builder error for url (file:///C:/catalogo.json)"},
      {"ftp://127.0.0.1/x.json", "sin conexión con 127.0.0.1: builder error for url (ftp://127.0.0.1/x.json)"},
      {"data:application/json,{}", "sin conexión con : builder error for url (data:application/json,{})"},
      {cerrado + "/v.json?c=1700000000",
       "sin conexión con 127.0.0.1: error sending request for url (" + cerrado + "/v.json?c=1700000000)"},
      {"http://ana:secreto@" + cerrado.substr(7) + "/privado.json",
       "sin conexión con 127.0.0.1: error sending request for url (" + cerrado + "/privado.json)"},
      {local + "/once0", "sin conexión con 127.0.0.1: error following redirect for url (" + local + "/once10)"},
      {local + "/a-cerrado", "sin conexión con 127.0.0.1: error sending request for url (" + cerrado + "/x.json?c=1)"},
      {local + "/a-credenciales", "sin conexión con 127.0.0.1: error sending request for url (" + cerrado + "/y)"},
      {local + "/a-ftp", "sin conexión con 127.0.0.1: error following redirect for url (ftp://127.0.0.1/z)"},
  };
  servidor.poner_cuerpo("/fin.json", "[]");
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.direccion);
    EXPECT_EQ(resultado(bajar_json<json>(cliente, direccion(caso.direccion))), caso.esperado);
  }
  EXPECT_EQ(resultado(bajar_json<json>(cliente, direccion(local + "/diez0"))), "ok []");
}

TEST_F(ClienteHttpTest, EstadoYCuerpoDeLaRespuesta) {
  const std::string catalogo = "/descargas/escritorio/catalogo.json";
  struct Caso {
    const char* nombre;
    std::string ruta;
    Respuesta respuesta;
    std::string esperado;
  } casos[] = {
      {"404", catalogo, {.estado = 404}, catalogo + " contesta 404"},
      {"500 con cuerpo", catalogo, {.estado = 500, .cuerpo = "{}"}, catalogo + " contesta 500"},
      {"304 no se sigue", catalogo, {.estado = 304}, catalogo + " contesta 304"},
      {"302 sin destino", catalogo, {.estado = 302, .cuerpo = "{}"}, catalogo + " contesta 302"},
      {"solo la ruta", "/v.json?c=1700000000", {.estado = 404}, "/v.json contesta 404"},
      {"ruta vacía", "", {.estado = 503}, "/ contesta 503"},
      {"204", catalogo, {.estado = 204}, catalogo + " no es lo esperado: error decoding response body"},
      {"200 vacío", catalogo, {.cuerpo = ""}, catalogo + " no es lo esperado: error decoding response body"},
      {"dos objetos", catalogo, {.cuerpo = "{}{}"}, catalogo + " no es lo esperado: error decoding response body"},
      {"no es JSON", catalogo, {.cuerpo = "<html>"}, catalogo + " no es lo esperado: error decoding response body"},
      {"espacio detrás", catalogo, {.cuerpo = "{\"a\":1} \r\n\t\n"}, "ok {\"a\":1}"},
      {"201", catalogo, {.estado = 201, .cuerpo = "[1]"}, "ok [1]"},
      {"cuerpo de redirección", catalogo,
       {.estado = 301, .cuerpo = "{\"no\":0}", .cabeceras = {{"Location", "/bueno.json"}}}, "ok {\"si\":1}"},
      {"cortado", catalogo, {.cuerpo = "{\"a\":\"0123456789\"}", .cortar_tras = 6},
       catalogo + " no es lo esperado: error reading response body for url (" + servidor.direccion(catalogo) + ")"},
  };
  servidor.poner_cuerpo("/bueno.json", "{\"si\":1}");
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    const std::string ruta = caso.ruta.substr(0, caso.ruta.find('?'));
    servidor.encolar(ruta.empty() ? "/" : ruta, caso.respuesta);
    EXPECT_EQ(resultado(bajar_json<json>(cliente, direccion(servidor.direccion(caso.ruta)))), caso.esperado);
    servidor.olvidar(ruta);
  }
}

TEST_F(ClienteHttpTest, ElCuerpoSeLeeComoElRegistroPedido) {
  const std::string ruta = "/catalogo.json";
  struct Caso {
    const char* nombre;
    std::string cuerpo, esperado;
  } casos[] = {
      {"catálogo", R"({"formato":"rirozurozaz.catalogo/1","otra":1,"juegos":[]})", "ok rirozurozaz.catalogo/1"},
      {"como lista", R"(["rirozurozaz.catalogo/1","Tovira",[]])", "ok rirozurozaz.catalogo/1"},
      {"otra forma", "[1,2]", ruta + " no es lo esperado: error decoding response body"},
      {"falta juegos", R"({"formato":"rirozurozaz.catalogo/1"})", ruta + " no es lo esperado: error decoding response body"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    servidor.poner_cuerpo(ruta, caso.cuerpo);
    const auto catalogo = bajar_json<Catalogo>(cliente, direccion(servidor.direccion(ruta)));
    EXPECT_EQ(catalogo ? "ok " + catalogo->formato : catalogo.error(), caso.esperado);
  }
}

TEST_F(ClienteHttpTest, CabecerasDeLaPeticionYCredencialesComoAutorizacion) {
  servidor.poner_cuerpo("/v.json", "{}");
  struct Caso {
    std::string direccion, ruta_enviada, autorizacion;
  } casos[] = {
      {servidor.direccion("/v.json?c=1700000000"), "/v.json?c=1700000000", ""},
      {"http://ana:se%20cr%C3%A9to@127.0.0.1:" + std::to_string(servidor.puerto()) + "/v.json", "/v.json",
       "Basic YW5hOnNlIGNyw6l0bw=="},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.direccion);
    servidor.borrar_registro();
    ASSERT_EQ(resultado(bajar_json<json>(cliente, direccion(caso.direccion))), "ok {}");
    const auto vistas = servidor.solicitudes();
    ASSERT_EQ(vistas.size(), 1u);
    const prueba::Solicitud& s = vistas[0];
    EXPECT_EQ(s.metodo, "GET");
    EXPECT_EQ(s.ruta, caso.ruta_enviada);
    EXPECT_EQ(s.cuantas("Cache-Control"), 1u);
    EXPECT_EQ(s.cabecera("Cache-Control"), "no-cache");
    EXPECT_EQ(s.cuantas("User-Agent"), 1u);
    EXPECT_EQ(s.cabecera("User-Agent"), "RirozuRozaz/0.1.3");
    EXPECT_EQ(s.cabecera("Accept"), "*/*");
    EXPECT_EQ(s.cuantas("Authorization"), caso.autorizacion.empty() ? 0u : 1u);
    EXPECT_EQ(s.cabecera("Authorization"), caso.autorizacion);
  }
}

TEST_F(ClienteHttpTest, LosDocumentosSeguidosReutilizanLaConexion) {
  servidor.poner_cuerpo("/a.json", "1");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(resultado(bajar_json<json>(cliente, direccion(servidor.direccion("/a.json")))), "ok 1");
  std::set<int> conexiones;
  for (const auto& s : servidor.solicitudes()) conexiones.insert(s.puerto_cliente);
  EXPECT_EQ(conexiones.size(), 1u);
}

TEST(ClienteHttpsTest, CertificadosDelAlmacenQueSenalanLasVariables) {
  prueba::AutoridadPrueba ca, otra;
  ServidorPrueba servidor(ca);
  servidor.poner_cuerpo("/c.json", "[true]");
  const std::string ip = servidor.direccion("/c.json");
  const std::string nombre = "https://localhost:" + std::to_string(servidor.puerto()) + "/c.json";
  struct Caso {
    const char* nombre;
    std::optional<std::string> fichero, carpeta;
    std::string direccion, esperado;
  } casos[] = {
      {"CA en SSL_CERT_FILE", ca.fichero_ca().string(), std::nullopt, ip, "ok [true]"},
      {"CA en SSL_CERT_DIR", std::nullopt, ca.carpeta_ca().string(), ip, "ok [true]"},
      {"solo el almacén del sistema", std::nullopt, std::nullopt, ip,
       "sin conexión con 127.0.0.1: error sending request for url (" + ip + ")"},
      {"otra CA", otra.fichero_ca().string(), std::nullopt, ip,
       "sin conexión con 127.0.0.1: error sending request for url (" + ip + ")"},
      {"nombre que el certificado no lleva", ca.fichero_ca().string(), std::nullopt, nombre,
       "sin conexión con localhost: error sending request for url (" + nombre + ")"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    prueba::VariableTemporal fichero("SSL_CERT_FILE", caso.fichero);
    prueba::VariableTemporal carpeta("SSL_CERT_DIR", caso.carpeta);
    Cliente cliente = cliente_de();
    EXPECT_EQ(resultado(bajar_json<json>(cliente, direccion(caso.direccion))), caso.esperado);
  }
}

TEST_F(ClienteHttpTest, TiempoDeLecturaCuentaLosSilenciosNoLaDuracion) {
  Cliente impaciente = cliente_de({.espera_conexion = 5s, .espera_lectura = 1s});
  const std::string cuerpo = "[\"0123456789\"]";
  struct Caso {
    const char* nombre;
    Respuesta respuesta;
    std::string esperado;
  } casos[] = {
      {"parado antes de la cabeza", {.cuerpo = cuerpo, .espera_antes = 4s},
       "sin conexión con 127.0.0.1: error sending request for url (" + servidor.direccion("/t.json") + ")"},
      {"parado a mitad del cuerpo", {.cuerpo = cuerpo, .parar_tras = 5, .parada = 4s},
       "/t.json no es lo esperado: error reading response body for url (" + servidor.direccion("/t.json") + ")"},
      {"parado entre la cabeza y el cuerpo", {.cuerpo = cuerpo, .parar_tras = 0, .parada = 4s},
       "/t.json no es lo esperado: error reading response body for url (" + servidor.direccion("/t.json") + ")"},
      {"lento pero constante", {.cuerpo = cuerpo, .trozo = 1, .pausa = 250ms}, "ok [\"0123456789\"]"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    servidor.encolar("/t.json", caso.respuesta);
    EXPECT_EQ(resultado(bajar_json<json>(impaciente, direccion(servidor.direccion("/t.json")))), caso.esperado);
  }
}

TEST_F(ClienteHttpTest, VariosHilosPorElMismoCliente) {
  constexpr int kHilos = 8, kVeces = 5;
  for (int h = 0; h < kHilos; ++h) servidor.poner_cuerpo("/h" + std::to_string(h) + ".json", std::to_string(h));
  servidor.fijar("/lento.json", {.cuerpo = "\"lento\"", .trozo = 2, .pausa = 20ms});
  std::vector<std::vector<std::string>> vistos(kHilos);
  std::vector<std::thread> hilos;
  for (int h = 0; h < kHilos; ++h) {
    hilos.emplace_back([&, h] {
      for (int v = 0; v < kVeces; ++v) {
        const std::string ruta = v == 2 ? "/lento.json" : "/h" + std::to_string(h) + ".json";
        vistos[h].push_back(resultado(bajar_json<json>(cliente, direccion(servidor.direccion(ruta)))));
      }
    });
  }
  for (auto& hilo : hilos) hilo.join();
  for (int h = 0; h < kHilos; ++h) {
    SCOPED_TRACE(h);
    const std::string propio = "ok " + std::to_string(h);
    EXPECT_EQ(vistos[h], (std::vector<std::string>{propio, propio, "ok \"lento\"", propio, propio}));
  }
  EXPECT_EQ(servidor.solicitudes().size(), static_cast<std::size_t>(kHilos * kVeces));
}

// The shape of a download run: several requests in one curl multi loop on one
// thread, each with its own receiver, a Range, the read time-out and a stop.
TEST_F(ClienteHttpTest, PeticionesEnUnBucleMulti) {
  prueba::CarpetaTemporal carpeta;
  std::string objeto(100000, '\0');
  for (std::size_t i = 0; i < objeto.size(); ++i) objeto[i] = static_cast<char>(i * 7 % 251);
  {
    std::ofstream f(carpeta.ruta() / "objeto", std::ios::binary);
    f << objeto;
  }
  servidor.servir_carpeta(carpeta.ruta(), "/objetos/");
  servidor.fijar("/cortado", {.cuerpo = objeto, .cortar_tras = 1000});
  servidor.fijar("/parado", {.cuerpo = objeto, .parar_tras = 10, .parada = 4s});
  servidor.fijar("/pausado", {.cuerpo = objeto.substr(0, 20000), .trozo = 2000, .pausa = 50ms});
  Cliente impaciente = cliente_de({.espera_conexion = 5s, .espera_lectura = 1s});

  // What the receiver does: keep every piece, stop at the first, or hold the
  // body back for longer than the read time-out after the first piece.
  enum class Receptor { guarda, para, pausa };
  struct Caso {
    const char* nombre;
    std::string ruta, rango;
    Receptor receptor;
    long estado;
    std::optional<Etapa> etapa;
    std::string recibido;
  } casos[] = {
      {"entero", "/objetos/objeto", "", Receptor::guarda, 200, std::nullopt, objeto},
      {"desde 40000", "/objetos/objeto", "bytes=40000-", Receptor::guarda, 206, std::nullopt, objeto.substr(40000)},
      {"cortado", "/cortado", "", Receptor::guarda, 200, Etapa::cuerpo, objeto.substr(0, 1000)},
      {"parado", "/parado", "", Receptor::guarda, 200, Etapa::cuerpo, objeto.substr(0, 10)},
      {"detenido", "/objetos/objeto", "", Receptor::para, 200, Etapa::detenida, ""},
      {"pausado", "/pausado", "", Receptor::pausa, 200, std::nullopt, objeto.substr(0, 20000)},
  };
  constexpr std::size_t kCasos = std::size(casos);
  std::vector<PeticionHttp> peticiones;
  std::string recibido[kCasos];
  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  for (std::size_t i = 0; i < kCasos; ++i) {
    auto p = PeticionHttp::preparar(impaciente, direccion(servidor.direccion(casos[i].ruta)));
    ASSERT_TRUE(p.has_value()) << p.error();
    if (!casos[i].rango.empty()) p->anadir_cabecera("Range", casos[i].rango);
    p->al_recibir([&, i](std::string_view trozo) {
      if (casos[i].receptor == Receptor::para) return Seguir::no;
      recibido[i].append(trozo);
      return Seguir::si;
    });
    curl_easy_setopt(p->manejador(), CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
    ASSERT_EQ(curl_multi_add_handle(multi, p->manejador()), CURLM_OK);
    peticiones.push_back(std::move(*p));
  }
  std::optional<FalloDeEnvio> fallos[kCasos];
  std::optional<std::chrono::steady_clock::time_point> pausa[kCasos];
  bool reanudada[kCasos] = {};
  for (std::size_t terminadas = 0; terminadas < kCasos;) {
    int activas = 0;
    ASSERT_EQ(curl_multi_perform(multi, &activas), CURLM_OK);
    for (std::size_t i = 0; i < kCasos; ++i) {
      if (casos[i].receptor != Receptor::pausa || recibido[i].empty() || reanudada[i]) continue;
      if (!pausa[i]) {
        ASSERT_EQ(peticiones[i].pausar(), CURLE_OK);
        pausa[i] = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - *pausa[i] > 2500ms) {
        reanudada[i] = true;
        ASSERT_EQ(peticiones[i].reanudar(), CURLE_OK);
      }
    }
    int quedan = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &quedan)) {
      if (m->msg != CURLMSG_DONE) continue;
      char* privado = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &privado);
      const auto i = reinterpret_cast<std::size_t>(privado);
      const CURLcode r = m->data.result;
      curl_multi_remove_handle(multi, m->easy_handle);
      fallos[i] = peticiones[i].terminar(r);
      ++terminadas;
    }
    if (terminadas < kCasos) {
      ASSERT_EQ(curl_multi_poll(multi, nullptr, 0, 1000, nullptr), CURLM_OK);
    }
  }
  curl_multi_cleanup(multi);

  for (std::size_t i = 0; i < kCasos; ++i) {
    SCOPED_TRACE(casos[i].nombre);
    EXPECT_EQ(peticiones[i].estado(), casos[i].estado);
    EXPECT_EQ(peticiones[i].cabeza_recibida(), true);
    EXPECT_EQ(fallos[i].has_value(), casos[i].etapa.has_value()) << (fallos[i] ? fallos[i]->descripcion : "");
    if (fallos[i] && casos[i].etapa) {
      EXPECT_EQ(fallos[i]->etapa, *casos[i].etapa);
      EXPECT_EQ(fallos[i]->descripcion,
                "error reading response body for url (" + servidor.direccion(casos[i].ruta) + ")");
    }
    EXPECT_TRUE(recibido[i] == casos[i].recibido) << recibido[i].size() << " bytes";
  }
  std::multiset<std::string> rangos;
  for (const auto& s : servidor.solicitudes("/objetos/objeto")) rangos.insert(s.cabecera("Range"));
  EXPECT_EQ(rangos, (std::multiset<std::string>{"", "", "bytes=40000-"}));
}

}  // namespace
}  // namespace tovira
