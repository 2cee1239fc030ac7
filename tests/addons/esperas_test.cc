// The waits between the attempts of an add-on file download, measured where
// they show: between the arrivals of the attempts at the host.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addons/catalogo_addons.h"
#include "addons/poner.h"
#include "addons/registro.h"
#include "comun/carpeta_temporal.h"
#include "comun/digesto_prueba.h"
#include "documentos/fichero_local.h"

namespace tovira {
namespace {

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

using prueba::sha256_de;

enum class Contesta { no_esta, danado, bien };

// A host for one add-on: its catalogue at /api/addons/<nombre>, and its one
// object at /api/objetos/<sha256>, answered attempt by attempt as told. It
// notes when each object request arrives, before answering it, so the time
// between two notes bounds from below the wait the client made in between.
class ServidorCronometrado {
 public:
  ServidorCronometrado(const std::string& nombre, std::string contenido, std::vector<Contesta> respuestas)
      : contenido_(std::move(contenido)), respuestas_(std::move(respuestas)) {
    const AddonPublicado addon{.nombre = nombre,
                               .titulo = nombre,
                               .version = "1.0",
                               .ficheros = {{nombre + ".toc", contenido_.size(), sha256_de(contenido_)}}};
    const std::string catalogo = escribir_compacto(CatalogoAddons{"selmora.addons/1", 0, "objetos/", {addon}});
    servidor_.Get("/api/addons/" + nombre, [catalogo](const httplib::Request&, httplib::Response& r) {
      r.set_content(catalogo, "application/json");
    });
    servidor_.Get("/api/objetos/" + sha256_de(contenido_), [this](const httplib::Request&, httplib::Response& r) {
      const Contesta c = anotar();
      if (c == Contesta::no_esta) {
        r.status = 404;
        return;
      }
      std::string cuerpo = contenido_;
      if (c == Contesta::danado) cuerpo.front() ^= 0x20;  // same length, another digest
      r.set_content(cuerpo, "application/octet-stream");
    });
    puerto_ = servidor_.bind_to_any_port("127.0.0.1");
    hilo_ = std::thread([this] { servidor_.listen_after_bind(); });
  }
  ~ServidorCronometrado() {
    servidor_.stop();
    hilo_.join();
  }

  std::string direccion(const std::string& ruta) const {
    return "http://127.0.0.1:" + std::to_string(puerto_) + ruta;
  }
  std::vector<Reloj::time_point> llegadas() const {
    std::lock_guard guarda(mutex_);
    return llegadas_;
  }

 private:
  Contesta anotar() {
    std::lock_guard guarda(mutex_);
    llegadas_.push_back(Reloj::now());
    const std::size_t n = llegadas_.size() - 1;
    return n < respuestas_.size() ? respuestas_[n] : Contesta::no_esta;
  }

  const std::string contenido_;
  const std::vector<Contesta> respuestas_;
  httplib::Server servidor_;
  int puerto_ = -1;
  std::thread hilo_;
  mutable std::mutex mutex_;
  std::vector<Reloj::time_point> llegadas_;
};

TEST(EsperasDeAddons, CadaReintentoEsperaTantasVecesLaEsperaComoSuNumero) {
  constexpr auto espera = 200ms;
  struct Caso {
    std::string nombre;
    std::vector<Contesta> respuestas;
    std::string resultado;  // the version, or the error text
  };
  const std::vector<Caso> casos = {
      {"no está nunca",
       {Contesta::no_esta, Contesta::no_esta, Contesta::no_esta},
       "no se ha podido bajar Espera.toc (el servidor contesta 404)"},
      {"dañado dos veces y bien a la tercera", {Contesta::danado, Contesta::danado, Contesta::bien}, "1.0"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    ServidorCronometrado servidor("Espera", "## Title: Espera\n", caso.respuestas);
    prueba::CarpetaTemporal documentos;
    auto cliente = crear_cliente_http();
    ASSERT_TRUE(cliente) << cliente.error();
    const auto url = url::Url::analizar(servidor.direccion("/api/addons"));
    ASSERT_TRUE(url);

    const auto r = poner_addon(*cliente, *url, documentos.ruta(), "Espera", {.espera = espera});
    EXPECT_EQ(r ? *r : r.error(), caso.resultado);

    // Attempt 1 waits once the wait, attempt 2 twice; the host saw each
    // attempt no sooner than that after the one before.
    const auto llegadas = servidor.llegadas();
    ASSERT_EQ(llegadas.size(), 3u);
    EXPECT_GE(llegadas[1] - llegadas[0], espera);
    EXPECT_GE(llegadas[2] - llegadas[1], 2 * espera);
  }
}

}  // namespace
}  // namespace tovira
