#include "red/cliente_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comun/autoridad_prueba.h"
#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"
#include "comun/servidor_prueba.h"
#include "comun/version_producto.h"
#include "documentos/registros.h"
#include "red/bajar_json.h"
#include "red/apoyo_red.h"
#include "plataforma/entorno_temporal.h"

namespace tovira {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using prueba::Respuesta;
using prueba::ServidorCrudo;
using prueba::ServidorPrueba;
using prueba::direccion;
using prueba::puerto_cerrado;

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
      {local + "/a-ftp", "sin conexión con 127.0.0.1: builder error for url (ftp://127.0.0.1/z)"},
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
    EXPECT_EQ(s.cabecera("User-Agent"), "RirozuRozaz/" + std::string(version_del_producto));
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

// "builder error" says the address itself is wrong, so it belongs only to an
// address refused before anything is sent; whatever goes wrong once libcurl
// has it is an answer that did not come.
TEST_F(ClienteHttpTest, RespuestasQueNoSonHttpNoCulpanALaDireccion) {
  struct Caso {
    const char* nombre;
    std::string respuesta;
  } casos[] = {
      {"no es HTTP", "hola, esto no es HTTP\r\n\r\n"},
      {"estado de cuatro cifras", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\n[]"},
      {"estado por debajo de 100", "HTTP/1.1 099 Raro\r\nContent-Length: 2\r\n\r\n[]"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    ServidorCrudo crudo(caso.respuesta);
    const std::string d = crudo.direccion("/c.json");
    EXPECT_EQ(resultado(bajar_json<json>(cliente, direccion(d))),
              "sin conexión con 127.0.0.1: error sending request for url (" + d + ")");
  }
  // A host that the URL rules accept and libcurl does not.
  EXPECT_EQ(resultado(bajar_json<json>(cliente, direccion("http://a!b/c.json"))),
            "sin conexión con a!b: error sending request for url (http://a!b/c.json)");
}

// Redirection targets are read by our URL rules before anything follows
// them: one that does not parse leaves the redirection as the answer, one to
// another scheme is refused as an address, and a target that parses but
// cannot be reached fails as a request to it.
TEST_F(ClienteHttpTest, DestinosDeRedireccion) {
  const std::string ruta = "/descargas/escritorio/catalogo.json";
  struct Caso {
    const char* nombre;
    Respuesta respuesta;
    std::string esperado;
  } casos[] = {
      {"IPv6 sin cerrar", prueba::redireccion("http://[::1"), ruta + " contesta 302"},
      {"espacio en el nombre", prueba::redireccion("http://exa mple/x"), ruta + " contesta 302"},
      {"puerto imposible", prueba::redireccion("http://127.0.0.1:99999/x", 301), ruta + " contesta 301"},
      {"307 con destino roto", prueba::redireccion("http://[::1/x", 307), ruta + " contesta 307"},
      {"a un fichero local", prueba::redireccion("file:///etc/passwd"),
       "sin conexión con 127.0.0.1: builder error for url (file:///etc/passwd)"},
      {"a un anfitrión que libcurl no toma", prueba::redireccion("http://a!b/x?c=1"),
       "sin conexión con 127.0.0.1: error sending request for url (http://a!b/x?c=1)"},
      {"relativo con consulta", prueba::redireccion("bueno.json?v=2"), "ok {\"si\":1}"},
  };
  servidor.poner_cuerpo("/descargas/escritorio/bueno.json", "{\"si\":1}");
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    servidor.encolar(ruta, caso.respuesta);
    servidor.borrar_registro();
    EXPECT_EQ(resultado(bajar_json<json>(cliente, direccion(servidor.direccion(ruta)))), caso.esperado);
    // Nothing was asked of this host but the redirection itself and, for
    // the good one, its target.
    const std::size_t esperadas = caso.esperado.starts_with("ok") ? 2u : 1u;
    EXPECT_EQ(servidor.solicitudes().size(), esperadas);
    servidor.olvidar(ruta);
  }
}

// Bodies are read up to a limit far above any real document: one that goes
// past it is refused as soon as it does (or as soon as its head says it
// will), so a host that never stops sending cannot fill the memory.
TEST_F(ClienteHttpTest, ElCuerpoDeUnDocumentoTieneUnLimite) {
  const std::string justo = "1" + std::string(maximo_documento - 1, ' ');
  servidor.poner_cuerpo("/justo.json", justo);
  servidor.poner_cuerpo("/largo.json", justo + " ");
  EXPECT_EQ(resultado(bajar_json<json>(cliente, direccion(servidor.direccion("/justo.json")))), "ok 1");
  EXPECT_EQ(resultado(bajar_json<json>(cliente, direccion(servidor.direccion("/largo.json")))),
            "/largo.json no es lo esperado: pasa de 16 MB");

  const std::string relleno(64 * 1024, ' ');
  struct Caso {
    const char* nombre;
    std::string cabeza;
    std::size_t maximo;
    std::string esperado;
  } casos[] = {
      {"sin fin y sin longitud", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n[", maximo_documento,
       "/sin-fin.json no es lo esperado: pasa de 16 MB"},
      {"sin fin por trozos", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", maximo_documento,
       "/sin-fin.json no es lo esperado: pasa de 16 MB"},
      {"índice que anuncia más de 1 GB", "HTTP/1.1 200 OK\r\nContent-Length: 1073741825\r\n\r\n[", maximo_indice,
       "/sin-fin.json no es lo esperado: pasa de 1 GB"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    const bool por_trozos = caso.cabeza.find("chunked") != std::string::npos;
    ServidorCrudo crudo(caso.cabeza, por_trozos ? "10000\r\n" + relleno + "\r\n" : relleno);
    EXPECT_EQ(resultado(bajar_json<json>(cliente, direccion(crudo.direccion("/sin-fin.json")), caso.maximo)),
              caso.esperado);
    // What was read stopped near the limit (the host may have a little more
    // in flight).
    EXPECT_LT(crudo.enviados(), caso.maximo + (std::size_t{8} << 20));
  }
}

// No transfer coding but chunked is ever asked for, so an answer in another
// one is refused at its head, before libcurl decodes a byte of it (a few
// bytes of gzip on the wire can stand for gigabytes); a Content-Encoding,
// never asked for either, is not decoded at all.
TEST_F(ClienteHttpTest, SoloSeTomaLaCodificacionPorTrozos) {
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x54\xb2\x32\xac\x05\x00"
                       "\xaf\xac\x1b\x56\x07\x00\x00\x00",
                       27);  // {"a":1} through gzip
  const auto trozos = [](const std::string& cuerpo) {
    char largo[16];
    std::snprintf(largo, sizeof largo, "%zx\r\n", cuerpo.size());
    return largo + cuerpo + "\r\n0\r\n\r\n";
  };
  const std::string cierre = "Connection: close\r\n\r\n";
  struct Caso {
    const char* nombre;
    std::string respuesta;
    std::string esperado;  // {d} stands for the address
  } casos[] = {
      {"gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n" + cierre + gz,
       "/c.json no es lo esperado: unrequested transfer coding gzip for url ({d})"},
      {"gzip y por trozos", "HTTP/1.1 200 OK\r\nTransfer-Encoding: GZip , chunked\r\n" + cierre + trozos(gz),
       "/c.json no es lo esperado: unrequested transfer coding GZip for url ({d})"},
      {"en una segunda cabecera",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: deflate\r\n" + cierre + trozos(gz),
       "/c.json no es lo esperado: unrequested transfer coding deflate for url ({d})"},
      {"una que no existe", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx\r\n" + cierre + "{}",
       "/c.json no es lo esperado: unrequested transfer coding chunkedx for url ({d})"},
      {"estado de error", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: gzip\r\n" + cierre + gz, "/c.json contesta 404"},
      {"redirección", "HTTP/1.1 302 Found\r\nLocation: /c.json\r\nTransfer-Encoding: br\r\n" + cierre + gz,
       "/c.json contesta 302"},
      {"por trozos, en mayúsculas", "HTTP/1.1 200 OK\r\nTransfer-Encoding:  CHUNKED \r\n" + cierre + trozos("{\"a\":1}"),
       "ok {\"a\":1}"},
      {"contenido en gzip, sin descodificar",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 27\r\n" + cierre + gz,
       "/c.json no es lo esperado: error decoding response body"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    ServidorCrudo crudo(caso.respuesta);
    const std::string d = crudo.direccion("/c.json");
    std::string esperado = caso.esperado;
    if (const auto donde = esperado.find("{d}"); donde != std::string::npos) esperado.replace(donde, 3, d);
    EXPECT_EQ(resultado(bajar_json<json>(cliente, direccion(d))), esperado);

    // A download sees the refusal as a body that failed, and none of it.
    auto peticion = PeticionHttp::preparar(cliente, direccion(d));
    ASSERT_TRUE(peticion.has_value());
    std::size_t recibidos = 0;
    peticion->al_recibir([&](std::string_view trozo) {
      recibidos += trozo.size();
      return Seguir::si;
    });
    const auto fallo_envio = peticion->enviar();
    if (esperado.find("unrequested") != std::string::npos) {
      ASSERT_TRUE(fallo_envio.has_value());
      EXPECT_EQ(fallo_envio->etapa, Etapa::cuerpo);
      EXPECT_EQ(recibidos, 0u);
    }
  }
}

// A document that names the digests of what gets installed must never come
// over plain http once it was asked for over https, at any hop.
TEST(ClienteHttpsTest, NoSeBajaDeHttpsAHttp) {
  prueba::AutoridadPrueba ca;
  ServidorPrueba seguro(ca);
  ServidorPrueba llano;
  prueba::VariableTemporal fichero("SSL_CERT_FILE", ca.fichero_ca().string());
  Cliente cliente = cliente_de();
  llano.poner_cuerpo("/indice.json", "{\"falso\":1}");
  seguro.poner_cuerpo("/indice.json", "{\"bueno\":1}");
  const std::string a_llano = llano.direccion("/indice.json");
  seguro.fijar("/a-llano", prueba::redireccion(a_llano));
  seguro.fijar("/a-llano-con-credenciales", prueba::redireccion("http://eva:clave@" + a_llano.substr(7)));
  seguro.fijar("/por-un-salto", prueba::redireccion("/a-llano", 301));
  seguro.fijar("/a-seguro", prueba::redireccion("/indice.json"));
  llano.fijar("/a-seguro", prueba::redireccion(seguro.direccion("/indice.json")));
  struct Caso {
    std::string direccion, esperado;
  } casos[] = {
      {seguro.direccion("/a-llano"), "sin conexión con 127.0.0.1: error following redirect for url (" + a_llano + ")"},
      {seguro.direccion("/a-llano-con-credenciales"),
       "sin conexión con 127.0.0.1: error following redirect for url (" + a_llano + ")"},
      {seguro.direccion("/por-un-salto"), "sin conexión con 127.0.0.1: error following redirect for url (" + a_llano + ")"},
      {seguro.direccion("/a-seguro"), "ok {\"bueno\":1}"},
      {llano.direccion("/a-seguro"), "ok {\"bueno\":1}"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.direccion);
    EXPECT_EQ(resultado(bajar_json<json>(cliente, direccion(caso.direccion))), caso.esperado);
  }
  EXPECT_EQ(llano.solicitudes("/indice.json").size(), 0u);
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
  constexpr int numero_de_hilos = 8, veces = 5;
  for (int h = 0; h < numero_de_hilos; ++h) {
    servidor.poner_cuerpo("/h" + std::to_string(h) + ".json", std::to_string(h));
  }
  servidor.fijar("/lento.json", {.cuerpo = "\"lento\"", .trozo = 2, .pausa = 20ms});
  std::vector<std::vector<std::string>> vistos(numero_de_hilos);
  std::vector<std::thread> hilos;
  for (int h = 0; h < numero_de_hilos; ++h) {
    hilos.emplace_back([&, h] {
      for (int v = 0; v < veces; ++v) {
        const std::string ruta = v == 2 ? "/lento.json" : "/h" + std::to_string(h) + ".json";
        vistos[h].push_back(resultado(bajar_json<json>(cliente, direccion(servidor.direccion(ruta)))));
      }
    });
  }
  for (auto& hilo : hilos) hilo.join();
  for (int h = 0; h < numero_de_hilos; ++h) {
    SCOPED_TRACE(h);
    const std::string propio = "ok " + std::to_string(h);
    EXPECT_EQ(vistos[h], (std::vector<std::string>{propio, propio, "ok \"lento\"", propio, propio}));
  }
  EXPECT_EQ(servidor.solicitudes().size(), static_cast<std::size_t>(numero_de_hilos * veces));
}

// The shape of a download run: several requests in one curl multi loop on one
// thread, each with its own receiver, a Range, the read time-out and a stop.
TEST_F(ClienteHttpTest, PeticionesEnUnBucleMulti) {
  prueba::CarpetaTemporal carpeta;
  std::string objeto(100000, '\0');
  for (std::size_t i = 0; i < objeto.size(); ++i) objeto[i] = static_cast<char>(i * 7 % 251);
  prueba::escribir(carpeta.ruta() / "objeto", objeto);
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
  constexpr std::size_t numero_de_casos = std::size(casos);
  std::vector<PeticionHttp> peticiones;
  std::string recibido[numero_de_casos];
  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  for (std::size_t i = 0; i < numero_de_casos; ++i) {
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
  std::optional<FalloDeEnvio> fallos[numero_de_casos];
  std::optional<std::chrono::steady_clock::time_point> pausa[numero_de_casos];
  bool reanudada[numero_de_casos] = {};
  for (std::size_t terminadas = 0; terminadas < numero_de_casos;) {
    int activas = 0;
    ASSERT_EQ(curl_multi_perform(multi, &activas), CURLM_OK);
    for (std::size_t i = 0; i < numero_de_casos; ++i) {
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
    if (terminadas < numero_de_casos) {
      ASSERT_EQ(curl_multi_poll(multi, nullptr, 0, 1000, nullptr), CURLM_OK);
    }
  }
  curl_multi_cleanup(multi);

  for (std::size_t i = 0; i < numero_de_casos; ++i) {
    SCOPED_TRACE(casos[i].nombre);
    EXPECT_EQ(peticiones[i].codigo_de_estado(), casos[i].estado);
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
