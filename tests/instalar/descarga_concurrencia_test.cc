#include "instalar/descarga.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "instalar/descarga_prueba.h"

namespace tovira {
namespace {

// The same fixture, for the tests of cancellation and of jobs running side by side.
class DescargaConcurrenteTest : public DescargaTest {};

TEST_F(DescargaConcurrenteTest, CancelarDuranteElCuerpoGuardaLoContado) {
  const std::string datos = contenido(200000, 11);
  const Fichero f = publicar("lento.bin", datos);
  servidor.fijar(ruta_de_objeto(f.sha256), {.trozo = 2000, .pausa = 10ms});
  std::thread vigia([this] {
    while (hecho() < 20000) std::this_thread::sleep_for(1ms);
    cancelacion->store(true);
  });
  EXPECT_EQ(texto(bajar({f})), "cancelado");
  vigia.join();
  // What was counted is on disk, and it stays counted.
  EXPECT_GE(hecho(), 20000u);
  EXPECT_LT(hecho(), datos.size());
  EXPECT_EQ(fs::file_size(parcial(f.ruta)), hecho());
  EXPECT_EQ(leer(parcial(f.ruta)), datos.substr(0, hecho()));
  EXPECT_EQ(ficheros(), 0u);
  EXPECT_FALSE(fs::exists(en_destino(f.ruta)));
}

TEST_F(DescargaConcurrenteTest, CancelarAntesDeEmpezar) {
  const std::string datos = contenido(300, 12);
  const Fichero listo = publicar("listo.bin", datos);
  const Fichero nuevo = publicar("nuevo/hondo/x.bin", contenido(300, 13));
  escribir(en_destino(listo.ruta), datos);
  cancelacion->store(true);
  EXPECT_EQ(texto(bajar({listo, nuevo})), "cancelado");
  EXPECT_TRUE(servidor.solicitudes().empty());
  // Every job still runs its skip check and makes its folders.
  EXPECT_EQ(hecho(), 300u);
  EXPECT_EQ(ficheros(), 1u);
  EXPECT_TRUE(fs::is_directory(en_destino("nuevo/hondo")));
}

TEST_F(DescargaConcurrenteTest, CancelarDuranteUnaEspera) {
  opciones.espera_entre_intentos = 400ms;
  const std::string datos = contenido(50000, 14);
  const std::string sha = sha256_de(datos);
  const std::string objeto = ruta_de_objeto(sha);
  const Respuesta no_esta{.estado = 404};
  const Respuesta lento{.trozo = 1000, .pausa = 5ms};
  struct Caso {
    const char* nombre;
    std::vector<Respuesta> respuestas;
    std::size_t cancelar_tras;  // requests seen before the flag is set, some time later
    std::chrono::milliseconds retraso;
    std::string esperado;
    std::size_t peticiones;
  };
  const std::vector<Caso> casos = {
      // Set during the wait before the third attempt: that request goes out.
      {"tercera con cuerpo", {no_esta, no_esta, lento}, 2, 200ms, "cancelado", 3},
      {"tercera fallida", {no_esta, no_esta, no_esta}, 2, 200ms,
       "no se ha podido bajar c.bin (el servidor contesta 404 a " + objeto + ")", 3},
      // Set during the first wait: the second request goes out and fails; the
      // third attempt sees the flag.
      {"segunda fallida", {no_esta, no_esta, lento}, 1, 150ms, "cancelado", 2},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    servidor.poner_cuerpo(objeto, datos);
    servidor.olvidar(objeto);
    servidor.borrar_registro();
    for (const Respuesta& r : c.respuestas) servidor.encolar(objeto, r);
    cancelacion = nueva_cancelacion();
    std::thread vigia([&, bandera = cancelacion] {
      while (servidor.solicitudes(objeto).size() < c.cancelar_tras) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(c.retraso);
      bandera->store(true);
    });
    EXPECT_EQ(texto(bajar({Fichero{"c.bin", datos.size(), sha}})), c.esperado);
    vigia.join();
    EXPECT_EQ(servidor.solicitudes(objeto).size(), c.peticiones);
  }
}

TEST_F(DescargaConcurrenteTest, NuncaMasDeLasPermitidasALaVez) {
  for (const std::size_t maximo : {std::size_t{4}, std::size_t{2}}) {
    SCOPED_TRACE(maximo);
    opciones.maximo_simultaneas = maximo;
    progreso = crear_progreso("demo");
    servidor.borrar_registro();
    std::vector<Fichero> lista;
    for (unsigned i = 0; i < 10; ++i) {
      lista.push_back(publicar("m" + std::to_string(maximo) + "/" + std::to_string(i), contenido(5000, 100 + i)));
      servidor.fijar(ruta_de_objeto(lista.back().sha256), {.espera_antes = 100ms});
    }
    // Requests seen minus objects counted is never below what is in flight:
    // an object is counted before the next one may start.
    std::atomic<bool> fin{false};
    std::size_t mayor = 0;
    std::thread vigia([&] {
      while (!fin.load()) {
        const std::size_t pedidas_ = servidor.solicitudes().size();
        mayor = std::max<std::size_t>(mayor, pedidas_ - std::min<std::size_t>(pedidas_, ficheros()));
        std::this_thread::sleep_for(1ms);
      }
    });
    EXPECT_EQ(texto(bajar(lista)), "ok");
    fin.store(true);
    vigia.join();
    EXPECT_EQ(mayor, maximo);
    EXPECT_EQ(ficheros(), 10u);
    EXPECT_EQ(servidor.solicitudes().size(), 10u);
  }
}

TEST_F(DescargaConcurrenteTest, UnoLentoNoDetieneALosDemas) {
  struct Caso {
    const char* nombre;
    Respuesta primera;  // the slow object's first answer; then its content
    std::chrono::milliseconds espera;
  };
  const std::vector<Caso> casos = {
      // Stalls mid-body until the client's read time-out cuts it.
      {"atascado", Respuesta{.parar_tras = 100, .parada = 10s}, 20ms},
      // Fails at once, then waits long before its second attempt.
      {"esperando", Respuesta{.estado = 500}, 1500ms},
  };
  unsigned semilla = 200;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    opciones.espera_entre_intentos = c.espera;
    progreso = crear_progreso("demo");
    servidor.borrar_registro();
    const Fichero lento = publicar(std::string(c.nombre) + "/lento", contenido(4000, ++semilla));
    servidor.encolar(ruta_de_objeto(lento.sha256), c.primera);
    std::vector<Fichero> lista{lento};
    for (int i = 0; i < 6; ++i) lista.push_back(publicar(std::string(c.nombre) + "/" + std::to_string(i), contenido(4000, ++semilla)));

    EXPECT_EQ(texto(bajar(lista)), "ok");
    const auto registro = servidor.solicitudes();
    const std::string objeto_lento = ruta_de_objeto(lento.sha256);
    std::vector<std::size_t> del_lento;
    for (std::size_t i = 0; i < registro.size(); ++i) {
      if (registro[i].ruta == objeto_lento) del_lento.push_back(i);
    }
    ASSERT_EQ(del_lento.size(), 2u);
    // Every other object, the ones that start after a slot frees included,
    // was asked for before the slow one's second attempt.
    EXPECT_EQ(del_lento[1], registro.size() - 1);
    EXPECT_EQ(ficheros(), 7u);
  }
}

}  // namespace
}  // namespace tovira
