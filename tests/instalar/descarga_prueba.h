// The fixture and helpers of the download tests: an in-process host that
// serves objects under their SHA-256, a temporary destination, a client and
// short waits between attempts. The client's time-outs are long: no test
// waits for one, and an answer the host holds at a gate must not be cut on a
// slow machine.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "comun/almacen_prueba.h"
#include "comun/carpeta_temporal.h"
#include "comun/digesto_prueba.h"
#include "comun/ficheros_prueba.h"
#include "comun/servidor_prueba.h"
#include "instalar/descarga.h"

namespace tovira {
namespace {

using namespace std::chrono_literals;
using prueba::Respuesta;
namespace fs = std::filesystem;
using prueba::escribir;
using prueba::leer;
using prueba::sha256_de;

// `n` bytes that differ from object to object.
inline std::string contenido(std::size_t n, unsigned semilla) {
  std::string datos(n, '\0');
  std::uint32_t x = 2463534242u + semilla * 7919u;
  for (char& c : datos) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return datos;
}

// The request path of the object of one content.
inline std::string ruta_de_objeto(const std::string& sha) { return prueba::direccion_de_objeto(sha); }

inline std::string texto(const Resultado<void>& r) { return r ? "ok" : r.error(); }

inline std::string sistema(int numero) { return std::generic_category().message(numero); }

// Waits until `condicion` holds, looking again every millisecond; false when
// it still does not after a minute (only a broken build gets there).
template <typename Condicion>
bool esperar_hasta(Condicion condicion) {
  const auto fin = std::chrono::steady_clock::now() + 60s;
  while (!condicion()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class DescargaTest : public ::testing::Test {
 protected:
  DescargaTest() {
    OpcionesCliente o;
    o.espera_conexion = 60s;
    o.espera_lectura = 60s;
    auto c = crear_cliente_http(o);
    EXPECT_TRUE(c.has_value());
    cliente.emplace(std::move(*c));
    opciones.espera_entre_intentos = 20ms;
  }

  // Publishes `datos` under its SHA-256 and gives the record for `ruta`.
  Fichero publicar(std::string ruta, const std::string& datos) {
    Fichero f{std::move(ruta), datos.size(), sha256_de(datos)};
    servidor.poner_cuerpo(ruta_de_objeto(f.sha256), datos);
    return f;
  }

  url::Url base() const {
    // Only scheme, host and port of the version document's address count.
    return *url::Url::analizar(servidor.direccion("/descargas/escritorio/demo/version.json?c=9"));
  }

  Resultado<void> bajar(std::vector<Fichero> ficheros) { return bajar_con(std::move(ficheros), base()); }
  Resultado<void> bajar_con(std::vector<Fichero> ficheros, const url::Url& desde) {
    return bajar_y_colocar(std::move(ficheros), carpeta.ruta(), ejecucion(desde), progreso);
  }

  Ejecucion ejecucion(const url::Url& desde) const {
    return {.cliente = *cliente, .base = desde, .cancelacion = cancelacion, .opciones = opciones};
  }

  fs::path en_destino(std::string_view ruta) const { return carpeta.ruta() / ruta; }
  // Where the partial download of `f`'s content lies.
  fs::path parcial(const Fichero& f) const { return ruta_de_parcial(carpeta.ruta(), f.sha256); }
  std::uint64_t hecho() const { return leer_progreso(*progreso, 0).hecho; }
  std::uint64_t ficheros() const { return leer_progreso(*progreso, 0).ficheros; }
  std::vector<prueba::Solicitud> pedidas(const Fichero& f) const {
    return servidor.solicitudes(ruta_de_objeto(f.sha256));
  }

  prueba::ServidorPrueba servidor;
  prueba::CarpetaTemporal carpeta;
  std::optional<Cliente> cliente;
  std::shared_ptr<ProgresoCompartido> progreso = crear_progreso("demo");
  Cancelacion cancelacion = nueva_cancelacion();
  OpcionesDescarga opciones;
};

}  // namespace
}  // namespace tovira
