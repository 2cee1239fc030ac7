#include "instalar/descarga.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "instalar/descarga_prueba.h"
#include "instalar/detalle/descarga_trabajo.h"

namespace tovira {
namespace {

// The same fixture, for the tests of cancellation and of jobs running side by side.
class DescargaConcurrenteTest : public DescargaTest {};

TEST_F(DescargaConcurrenteTest, CancelarDuranteElCuerpoGuardaLoContado) {
  // Four bodies on their way at once, each received on a loop of its own:
  // every loop sees the flag.
  std::vector<std::string> datos;
  std::vector<Fichero> lista;
  for (unsigned i = 0; i < 4; ++i) {
    datos.push_back(contenido(200000, 11 + i));
    lista.push_back(publicar("lento-" + std::to_string(i) + ".bin", datos.back()));
    // The host holds the rest of each body until the flag is set; the flag
    // is looked at with the next piece.
    servidor.fijar(ruta_de_objeto(lista.back().sha256), {.parar_tras = 20000, .trozo = 2000, .compuerta = "cancelado"});
  }
  std::thread vigia([this] {
    EXPECT_TRUE(esperar_hasta([&] { return hecho() >= 4 * 20000; }));
    cancelacion->store(true);
    servidor.abrir("cancelado");
  });
  EXPECT_EQ(texto(bajar(lista)), "cancelado");
  vigia.join();
  // What was counted is on disk, and it stays counted.
  std::uint64_t en_parciales = 0;
  for (std::size_t i = 0; i < lista.size(); ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t largo = fs::file_size(parcial(lista[i]));
    EXPECT_GE(largo, 20000u);
    EXPECT_LT(largo, datos[i].size());
    EXPECT_EQ(leer(parcial(lista[i])), datos[i].substr(0, largo));
    EXPECT_FALSE(fs::exists(en_destino(lista[i].ruta)));
    en_parciales += largo;
  }
  EXPECT_EQ(en_parciales, hecho());
  EXPECT_EQ(ficheros(), 0u);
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
  // The wait before attempt i (from 0) lasts i seconds. Nothing outside the
  // job marks the start of a wait, so the flag is set half way through it,
  // counted from the request before: that margin is the one figure here. The
  // answer after the wait is held at a gate until the flag is set, so a flag
  // set late cannot change the outcome.
  opciones.espera_entre_intentos = 1s;
  const std::string datos = contenido(50000, 14);
  const std::string sha = sha256_de(datos);
  const std::string objeto = ruta_de_objeto(sha);
  const Respuesta no_esta{.estado = 404};
  // Held at the gate named after the case.
  auto retenida_404 = [](const char* caso) { return Respuesta{.estado = 404, .compuerta = caso}; };
  auto retenido_cuerpo = [](const char* caso) { return Respuesta{.parar_tras = 1000, .compuerta = caso}; };
  struct Caso {
    const char* nombre;
    std::vector<Respuesta> respuestas;
    std::size_t cancelar_tras;  // requests seen before the flag is set, half a wait later
    std::chrono::milliseconds retraso;
    std::string esperado;
    std::size_t peticiones;
  };
  const std::vector<Caso> casos = {
      // Set during the wait before the third attempt: that request goes out.
      {"tercera con cuerpo", {no_esta, no_esta, retenido_cuerpo("tercera con cuerpo")}, 2, 1s, "cancelado", 3},
      {"tercera fallida", {no_esta, no_esta, retenida_404("tercera fallida")}, 2, 1s,
       "no se ha podido bajar c.bin (el servidor contesta 404 a " + objeto + ")", 3},
      // Set during the first wait: the second request goes out and fails; the
      // third attempt sees the flag.
      {"segunda fallida", {no_esta, retenida_404("segunda fallida"), Respuesta{}}, 1, 500ms, "cancelado", 2},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    servidor.poner_cuerpo(objeto, datos);
    servidor.olvidar(objeto);
    servidor.borrar_registro();
    for (const Respuesta& r : c.respuestas) servidor.encolar(objeto, r);
    cancelacion = nueva_cancelacion();
    std::thread vigia([&, bandera = cancelacion] {
      EXPECT_TRUE(servidor.esperar_solicitudes(objeto, c.cancelar_tras));
      std::this_thread::sleep_for(c.retraso);
      bandera->store(true);
      servidor.abrir(c.nombre);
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
    }
    // Every answer is held until the first `maximo` requests are in: then as
    // many are in flight as may be, and none has been counted.
    const std::string compuerta = "primeras " + std::to_string(maximo);
    for (const Fichero& f : lista) servidor.fijar(ruta_de_objeto(f.sha256), {.compuerta = compuerta});
    // Requests seen minus objects counted is never below what is in flight:
    // an object is counted before the next one may start.
    std::atomic<bool> fin{false};
    std::atomic<std::size_t> mayor{0};
    auto medir = [&] {
      const std::size_t pedidas_ = servidor.solicitudes().size();
      const std::size_t ahora = pedidas_ - std::min<std::size_t>(pedidas_, ficheros());
      for (std::size_t m = mayor.load(); ahora > m && !mayor.compare_exchange_weak(m, ahora);) {
      }
    };
    std::thread vigia([&] {
      while (!fin.load()) {
        medir();
        std::this_thread::sleep_for(1ms);
      }
    });
    auto en_curso = std::async(std::launch::async, [&] { return texto(bajar(lista)); });
    EXPECT_TRUE(servidor.esperar_solicitudes(maximo));
    medir();
    servidor.abrir(compuerta);
    EXPECT_EQ(en_curso.get(), "ok");
    fin.store(true);
    vigia.join();
    EXPECT_EQ(mayor.load(), maximo);
    EXPECT_EQ(ficheros(), 10u);
    EXPECT_EQ(servidor.solicitudes().size(), 10u);
  }
}

TEST_F(DescargaConcurrenteTest, LosTrabajosAcabadosNoSeGuardanHastaElFinal) {
  // Forty objects, four at a time: while the last one is held at the host,
  // the thirty-nine that ended are gone from memory; only what is in flight
  // stays (a list of many files would otherwise hold every job to the end).
  opciones.maximo_simultaneas = 4;
  std::vector<Fichero> lista;
  for (unsigned i = 0; i < 40; ++i) {
    // Sizes fall with i: the objects start largest first, so the last is 39.
    lista.push_back(publicar("v/" + std::to_string(i), contenido(6000 - 100 * i, 300 + i)));
  }
  servidor.fijar(ruta_de_objeto(lista.back().sha256), {.compuerta = "ultimo"});
  auto en_curso = std::async(std::launch::async, [&] { return texto(bajar(lista)); });
  EXPECT_TRUE(esperar_hasta([&] { return !pedidas(lista.back()).empty(); }));
  EXPECT_TRUE(esperar_hasta([] { return instalar::detalle::TrabajoDeBajada::vivos() <= 1; }))
      << instalar::detalle::TrabajoDeBajada::vivos() << " trabajos vivos";
  EXPECT_EQ(ficheros(), 39u);
  servidor.abrir("ultimo");
  EXPECT_EQ(en_curso.get(), "ok");
  EXPECT_EQ(instalar::detalle::TrabajoDeBajada::vivos(), 0u);
  for (const Fichero& f : lista) EXPECT_TRUE(fichero_correcto(en_destino(f.ruta), f)) << f.ruta;
}

TEST_F(DescargaConcurrenteTest, UnoLentoNoDetieneALosDemas) {
  struct Caso {
    const char* nombre;
    Respuesta primera;  // the slow object's first answer; then its content
    std::chrono::milliseconds espera;
  };
  const std::vector<Caso> casos = {
      // Stalls mid-body until every other object is in place, then the
      // connection drops.
      {"atascado", Respuesta{.cortar_tras = 101, .parar_tras = 100, .compuerta = "los demás están"}, 20ms},
      // Fails at once, then waits before its second attempt. The wait is the
      // product's own clock, which no event can end: it is kept far longer
      // than six small objects take.
      {"esperando", Respuesta{.estado = 500}, 3s},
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

    auto en_curso = std::async(std::launch::async, [&] { return texto(bajar(lista)); });
    if (!c.primera.compuerta.empty()) {
      EXPECT_TRUE(esperar_hasta([&] { return ficheros() == 6; }));
      servidor.abrir(c.primera.compuerta);
    }
    EXPECT_EQ(en_curso.get(), "ok");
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
