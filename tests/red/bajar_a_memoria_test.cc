#include "red/bajar_a_memoria.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "comun/servidor_prueba.h"
#include "red/apoyo_red.h"

namespace tovira {
namespace {

using prueba::Respuesta;
using prueba::ServidorCrudo;
using prueba::ServidorPrueba;
using prueba::direccion;

std::string cabeza_en_texto(const CabezaDeRespuesta& c) {
  return "cabeza " + std::to_string(c.codigo_de_estado) + " " +
         (c.largo_anunciado ? std::to_string(*c.largo_anunciado) : std::string("-"));
}

std::string tropiezo_en_texto(Tropiezo t) {
  switch (t) {
    case Tropiezo::sin_respuesta: return "sin_respuesta";
    case Tropiezo::estado: return "estado";
    case Tropiezo::rechazada: return "rechazada";
    case Tropiezo::excedida: return "excedida";
    case Tropiezo::cuerpo: return "cuerpo";
  }
  return "?";
}

// One fetch, told as what the caller sees in order: the head, each piece kept
// (its length), then "ok {body}" or the failure with its status.
std::vector<std::string> contar(const Cliente& cliente, const std::string& direccion_, std::size_t maximo,
                                Seguir ante_la_cabeza = Seguir::si) {
  std::vector<std::string> visto;
  PedidoEnMemoria pedido{.maximo = maximo};
  pedido.al_ver_cabeza = [&](const CabezaDeRespuesta& c) {
    visto.push_back(cabeza_en_texto(c));
    return ante_la_cabeza;
  };
  pedido.al_recibir = [&](std::string_view trozo, const CabezaDeRespuesta& c) {
    visto.push_back("trozo " + std::to_string(trozo.size()) + " de " + cabeza_en_texto(c));
  };
  auto r = bajar_a_memoria(cliente, direccion(direccion_), pedido);
  if (r) {
    visto.push_back("ok " + r->cuerpo);
  } else {
    visto.push_back(tropiezo_en_texto(r.error().tropiezo) + " " + std::to_string(r.error().codigo_de_estado));
  }
  return visto;
}

class BajarAMemoria : public ::testing::Test {
 protected:
  ServidorPrueba servidor;
  Cliente cliente = *crear_cliente_http();
};

// The caller sees the head of a wanted answer before any byte of its body,
// empty bodies included; an unwanted status, a refused head or an announced
// length above the limit leave the body unread.
TEST_F(BajarAMemoria, LaCabezaLlegaAntesQueElCuerpo) {
  const std::string diez = "0123456789";
  struct Caso {
    const char* nombre;
    Respuesta respuesta;
    std::size_t maximo;
    Seguir ante_la_cabeza;
    std::vector<std::string> esperado;
  } casos[] = {
      {"entero", {.cuerpo = diez}, 10, Seguir::si, {"cabeza 200 10", "trozo 10 de cabeza 200 10", "ok " + diez}},
      {"vacío", {.estado = 204}, 10, Seguir::si, {"cabeza 204 0", "ok "}},
      {"estado no deseado", {.estado = 404, .cuerpo = diez}, 10, Seguir::si, {"estado 404"}},
      {"cabeza rechazada", {.cuerpo = diez}, 10, Seguir::no, {"cabeza 200 10", "rechazada 200"}},
      {"anuncia más del límite", {.cuerpo = diez}, 9, Seguir::si, {"cabeza 200 10", "excedida 200"}},
      {"cortado", {.cuerpo = diez, .cortar_tras = 3}, 10, Seguir::si,
       {"cabeza 200 10", "trozo 3 de cabeza 200 10", "cuerpo 200"}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    servidor.encolar("/d", caso.respuesta);
    EXPECT_EQ(contar(cliente, servidor.direccion("/d"), caso.maximo, caso.ante_la_cabeza), caso.esperado);
  }
}

// An announced length above the limit ends the fetch at the head, whatever
// follows; without one the limit is met while reading, and what was kept
// never passes it.
TEST_F(BajarAMemoria, ElLimiteSeMideEnLaCabezaOAlLeer) {
  ServidorCrudo anuncia("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
  EXPECT_EQ(contar(cliente, anuncia.direccion("/largo"), 10),
            (std::vector<std::string>{"cabeza 200 100", "excedida 200"}));

  ServidorCrudo crudo("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", "4\r\nefgh\r\n");
  std::size_t guardado = 0;
  PedidoEnMemoria pedido{.maximo = 10};
  pedido.al_recibir = [&](std::string_view trozo, const CabezaDeRespuesta& cabeza) {
    EXPECT_EQ(cabeza_en_texto(cabeza), "cabeza 200 -");
    guardado += trozo.size();
  };
  auto r = bajar_a_memoria(cliente, direccion(crudo.direccion("/sin-fin")), pedido);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tropiezo_en_texto(r.error().tropiezo), "excedida");
  EXPECT_GE(guardado, 8u);
  EXPECT_LE(guardado, 10u);
}

TEST_F(BajarAMemoria, FallosConLaDescripcionDelCliente) {
  const std::string cerrado = "http://127.0.0.1:" + std::to_string(prueba::puerto_cerrado()) + "/x";
  servidor.fijar("/cortado", {.cuerpo = "0123456789", .cortar_tras = 3});
  struct Caso {
    std::string direccion;
    Tropiezo tropiezo;
    std::string descripcion;
  } casos[] = {
      {"ftp://127.0.0.1/x", Tropiezo::sin_respuesta, "builder error for url (ftp://127.0.0.1/x)"},
      {cerrado, Tropiezo::sin_respuesta, "error sending request for url (" + cerrado + ")"},
      {servidor.direccion("/cortado"), Tropiezo::cuerpo,
       "error reading response body for url (" + servidor.direccion("/cortado") + ")"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.direccion);
    auto r = bajar_a_memoria(cliente, direccion(caso.direccion), {.maximo = 100});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(tropiezo_en_texto(r.error().tropiezo), tropiezo_en_texto(caso.tropiezo));
    EXPECT_EQ(r.error().descripcion, caso.descripcion);
  }
}

TEST_F(BajarAMemoria, PideSinCacheSalvoQueSePermita) {
  servidor.poner_cuerpo("/d", "x");
  ASSERT_TRUE(bajar_a_memoria(cliente, direccion(servidor.direccion("/d")), {.maximo = 1}));
  ASSERT_TRUE(bajar_a_memoria(cliente, direccion(servidor.direccion("/d")), {.maximo = 1, .cache = Cache::permitida}));
  const auto solicitudes = servidor.solicitudes("/d");
  ASSERT_EQ(solicitudes.size(), 2u);
  EXPECT_EQ(solicitudes[0].cabecera("Cache-Control"), "no-cache");
  EXPECT_EQ(solicitudes[1].cuantas("Cache-Control"), 0u);
}

}  // namespace
}  // namespace tovira
