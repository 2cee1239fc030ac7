/*
 * Tests the shared install progress: its counters and phases, the two-second speed window, the
 * ticker that turns progress into reports, and the JSON text and events those reports become.
 * `crear_progreso` gives a shared object that workers move with `sumar_hecho`, `restar_hecho` and
 * `sumar_fichero`; `poner_fase` resets it for a new phase, and `leer_progreso` takes a snapshot to
 * which the caller adds a speed. `informar_progreso` and `InformadorDeProgreso` repeatedly
 * snapshot that object and hand each report to an avisador until a `BanderaDeFin` is set or
 * `terminar` is called. The two recorders below collect reports and events under a mutex so that
 * tests can read them from the main thread.
 */
#include "instalar/progreso.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovira {
namespace {

using namespace std::chrono_literals;
// One MiB in bytes; the speed cases below move one MiB per step.
constexpr std::uint64_t mib = 1'048'576;

// Collects reports from any thread; `al_avisar` runs inside each call with the
// number of the report (1 for the first) and may move the record or stop the run.
class Grabadora {
 public:
  // Called after the lock is released, so it can change the progress or set the end flag while the
  // reporter waits for it to return.
  std::function<void(std::size_t)> al_avisar;

  AvisadorDeProgreso avisador() {
    return crear_avisador([this](Progreso p) {
      std::size_t numero;
      {
        std::lock_guard cerrojo(cerrojo_);
        informes_.push_back(std::move(p));
        numero = informes_.size();
      }
      // The number is taken while the lock is held, so each report gets its own number even when
      // reports arrive from several threads at once.
      if (al_avisar) al_avisar(numero);
    });
  }

  // Returns a copy made under the lock, so the test never reads the vector while a reporter thread
  // is appending to it.
  std::vector<Progreso> informes() const {
    std::lock_guard cerrojo(cerrojo_);
    return informes_;
  }

 private:
  mutable std::mutex cerrojo_;
  std::vector<Progreso> informes_;
};

// A thread-safe emitter that records every event, or fails with a fixed text.
class EmisorGrabador : public EmisorDeEventos {
 public:
  struct Evento {
    std::string nombre;
    std::string carga;
  };

  // An empty text means every call succeeds; any other text is returned as the error of every
  // call.
  explicit EmisorGrabador(std::string fallo_ = "") : fallo_(std::move(fallo_)) {}

  Resultado<void> emitir(std::string_view nombre, std::string carga_json) override {
    std::lock_guard cerrojo(cerrojo_);
    eventos_.push_back({std::string(nombre), std::move(carga_json)});
    // The event is stored before the failure is returned, so a test can see that a failed emission
    // was still attempted.
    if (!fallo_.empty()) return fallo(fallo_);
    return {};
  }

  std::vector<Evento> eventos() const {
    std::lock_guard cerrojo(cerrojo_);
    return eventos_;
  }

 private:
  std::string fallo_;
  mutable std::mutex cerrojo_;
  std::vector<Evento> eventos_;
};

// Throws instead of returning an error, to show that a throwing emitter does not reach the caller
// of `avisar`.
class EmisorQueLanza : public EmisorDeEventos {
 public:
  Resultado<void> emitir(std::string_view, std::string) override { throw std::runtime_error("roto"); }
};

TEST(ProgresoCompartido, CadaFaseEmpiezaSusContadores) {
  auto progreso = crear_progreso("selmora");
  // Fields in order: game, phase, done, total, speed, files, files total; speed is whatever the
  // caller passes to `leer_progreso`.
  EXPECT_EQ(leer_progreso(*progreso, 0.0), (Progreso{"selmora", "", 0, 0, 0.0, 0, 0}));

  poner_fase(*progreso, "copiando", 1000, 3);
  EXPECT_EQ(leer_progreso(*progreso, 0.0), (Progreso{"selmora", "copiando", 0, 1000, 0.0, 0, 3}));

  progreso->sumar_hecho(700);
  progreso->restar_hecho(200);
  progreso->sumar_fichero();
  progreso->sumar_fichero();
  // 700 added minus 200 taken away leaves 500.
  EXPECT_EQ(progreso->hecho(), 500u);
  EXPECT_EQ(leer_progreso(*progreso, 12.5), (Progreso{"selmora", "copiando", 500, 1000, 12.5, 2, 3}));

  // The new phase clears the 500 bytes and the 2 files of the previous one and takes its own
  // totals.
  poner_fase(*progreso, "descargando", 4 * mib, 7);
  EXPECT_EQ(leer_progreso(*progreso, 0.0), (Progreso{"selmora", "descargando", 0, 4 * mib, 0.0, 0, 7}));

  poner_fase(*progreso, "terminando", 0, 0);
  EXPECT_EQ(leer_progreso(*progreso, 0.0), (Progreso{"selmora", "terminando", 0, 0, 0.0, 0, 0}));
}

TEST(ProgresoCompartido, ContadoresMovidosDesdeMuchosHilos) {
  auto progreso = crear_progreso("selmora");
  poner_fase(*progreso, "descargando", 1, 1);
  constexpr int numero_de_hilos = 8;
  constexpr int vueltas = 20'000;

  std::atomic<bool> parar{false};
  std::uint64_t ficheros_vistos = 0;
  bool retroceso = false;
  // The reader checks that, while many threads add files, no snapshot shows fewer files than the
  // one before it or a phase other than the one set.
  std::thread lector([&] {
    while (!parar.load()) {
      const Progreso foto = leer_progreso(*progreso, 0.0);
      if (foto.ficheros < ficheros_vistos || foto.fase != "descargando") retroceso = true;
      ficheros_vistos = foto.ficheros;
    }
  });
  std::vector<std::thread> trabajos;
  for (int i = 0; i < numero_de_hilos; ++i) {
    trabajos.emplace_back([&] {
      for (int v = 0; v < vueltas; ++v) {
        progreso->sumar_hecho(5);
        progreso->restar_hecho(2);
        progreso->sumar_fichero();
      }
    });
  }
  for (auto& t : trabajos) t.join();
  parar.store(true);
  lector.join();

  EXPECT_FALSE(retroceso);
  const Progreso final = leer_progreso(*progreso, 0.0);
  // Each round adds 5 and takes 2, so 8 threads × 20,000 rounds × 3 = 480,000.
  EXPECT_EQ(final.hecho, std::uint64_t{numero_de_hilos} * vueltas * 3);
  EXPECT_EQ(final.ficheros, std::uint64_t{numero_de_hilos} * vueltas);
}

TEST(ProgresoCompartido, CambiosDeFaseMientrasSeLee) {
  // Every snapshot pairs a phase with that phase's own totals.
  auto progreso = crear_progreso("selmora");
  // Each phase maps to its (total, files total); "" covers snapshots taken before the first
  // `poner_fase`.
  const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> totales{
      {"", {0, 0}}, {"comprobando", {100, 10}}, {"descargando", {200, 20}}};

  std::atomic<bool> parar{false};
  std::thread cambios([&] {
    for (int i = 0; i < 20'000; ++i) {
      if (i % 2 == 0) poner_fase(*progreso, "comprobando", 100, 10);
      else poner_fase(*progreso, "descargando", 200, 20);
    }
    parar.store(true);
  });
  std::vector<Progreso> raras;
  while (!parar.load()) {
    Progreso foto = leer_progreso(*progreso, 0.0);
    const auto esperado = totales.find(foto.fase);
    // Nothing adds work here, so any snapshot whose totals belong to another phase, or whose
    // counters are not zero, was read halfway through a phase change.
    if (esperado == totales.end() || esperado->second != std::pair{foto.total, foto.ficheros_total} ||
        foto.hecho != 0 || foto.ficheros != 0) {
      raras.push_back(std::move(foto));
    }
  }
  cambios.join();
  // Google Test builds this message only when the check fails, so `raras.front()` is reached only
  // when the vector has an element.
  EXPECT_TRUE(raras.empty()) << raras.size() << " mixed snapshots, the first: " << raras.front().fase << " "
                             << raras.front().total << " " << raras.front().ficheros_total;
  EXPECT_EQ(leer_progreso(*progreso, 0.0), (Progreso{"selmora", "descargando", 0, 200, 0.0, 0, 20}));
}

TEST(MedidorDeVelocidad, VelocidadSobreLosUltimosDosSegundos) {
  struct Muestra {
    std::chrono::nanoseconds instante;
    std::uint64_t hecho;
  };
  std::vector<Muestra> subida_constante;  // 1 MiB every 250 ms from 0 to 2.25 s
  for (int i = 0; i <= 9; ++i) subida_constante.push_back({250ms * i, mib * i});

  struct Caso {
    const char* nombre;
    std::vector<Muestra> muestras;
    double velocidad;  // after the last sample
    std::size_t guardadas;
  };
  const std::vector<Caso> casos = {
      {"una sola muestra", {{0ms, 5000}}, 0.0, 1},
      {"dos muestras en el mismo instante", {{0ms, 0}, {0ms, 900}}, 0.0, 2},
      {"1 MiB cada 250 ms durante dos segundos",
       {subida_constante.begin(), subida_constante.begin() + 9}, 4'194'304.0, 9},
      {"la ventana avanza y suelta la más vieja", subida_constante, 4'194'304.0, 9},
      {"una muestra de exactamente 2 s se queda", {{0ms, 0}, {2s, 2000}}, 1000.0, 2},
      {"una de 2 s y 1 ns se suelta", {{0ms, 0}, {2s + 1ns, 2000}}, 0.0, 1},
      {"fracción de segundo", {{0ms, 0}, {1500ms, 3000}}, 2000.0, 2},
      {"segundos y nanosegundos", {{0ms, 0}, {1s + 250ms, 5000}}, 4000.0, 2},
      {"tras una caída de hecho la velocidad es 0", {{0ms, 5000}, {250ms, 100}, {500ms, 300}}, 0.0, 3},
      {"la caída sale de la ventana", {{0ms, 5000}, {250ms, 0}, {2250ms, 4000}}, 2000.0, 2},
      {"una muestra del futuro cuenta con edad 0", {{1s, 0}, {500ms, 100}}, 0.0, 2},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    MedidorDeVelocidad medidor;
    // Samples sit at fixed offsets from a fixed origin instead of the real clock, so every case
    // gives the same result however fast it runs.
    const auto origen = MedidorDeVelocidad::Reloj::time_point{} + 1000s;
    double velocidad = -1.0;
    for (const Muestra& m : caso.muestras) velocidad = medidor.anotar(origen + m.instante, m.hecho);
    // Worked example: 1 MiB every 250 ms is 4 MiB/s, 4,194,304; a sample that is exactly 2 s old
    // stays in the window and one older by 1 ns drops out; 3000 bytes in 1.5 s gives 2000; once
    // the sample at 0 ms with 5000 ages out, 4000 − 0 over 2 s gives 2000.
    EXPECT_DOUBLE_EQ(velocidad, caso.velocidad);
    EXPECT_EQ(medidor.muestras(), caso.guardadas);
  }
}

// With the flag already set, not even the first report goes out.
TEST(InformarProgreso, NingunInformeConLaBanderaYaPuesta) {
  BanderaDeFin fin;
  fin.poner();
  Grabadora grabadora;
  informar_progreso(fin, crear_progreso("selmora"), grabadora.avisador());
  EXPECT_TRUE(grabadora.informes().empty());
}

TEST(InformarProgreso, ElPrimerInformeSaleEnseguidaYNadaTrasLaBandera) {
  // One run ends on the first report and the other on a later one, so both stop paths are checked.
  for (std::size_t ultimo : {1u, 3u}) {
    SCOPED_TRACE(ultimo);
    BanderaDeFin fin;
    auto progreso = crear_progreso("selmora");
    Grabadora grabadora;
    // Each report moves 1 MiB; the report numbered `ultimo` sets the end flag.
    grabadora.al_avisar = [&](std::size_t numero) {
      progreso->sumar_hecho(mib);
      if (numero == ultimo) fin.poner();
    };
    informar_progreso(fin, progreso, grabadora.avisador());

    const auto informes = grabadora.informes();
    ASSERT_EQ(informes.size(), ultimo);
    // The first report is taken before any callback has run, so it has zero counters and no speed
    // yet.
    EXPECT_EQ(informes[0], (Progreso{"selmora", "", 0, 0, 0.0, 0, 0}));
    for (std::size_t i = 1; i < informes.size(); ++i) {
      // Report i is taken after i callbacks have each added 1 MiB; because done grew between
      // samples, the speed must be positive.
      EXPECT_EQ(informes[i].hecho, mib * i);
      EXPECT_GT(informes[i].velocidad, 0.0);
    }
  }
}

TEST(InformarProgreso, NuevaFaseSinVelocidadMientrasLaVentanaGuardaLaAnterior) {
  BanderaDeFin fin;
  auto progreso = crear_progreso("selmora");
  poner_fase(*progreso, "copiando", 8000, 4);
  progreso->sumar_hecho(5000);
  Grabadora grabadora;
  grabadora.al_avisar = [&](std::size_t numero) {
    // The phase changes right after the first report, so the second report already shows the new
    // phase's totals and counters.
    if (numero == 1) poner_fase(*progreso, "descargando", 100, 2);
    progreso->sumar_hecho(10);
    if (numero == 3) fin.poner();
  };
  informar_progreso(fin, progreso, grabadora.avisador());

  const auto informes = grabadora.informes();
  ASSERT_EQ(informes.size(), 3u);
  EXPECT_EQ(informes[0], (Progreso{"selmora", "copiando", 5000, 8000, 0.0, 0, 4}));
  // The 5000-byte sample from "copiando" is still inside the two-second window, so the speed stays
  // 0 even though done rises from 10 to 20.
  EXPECT_EQ(informes[1], (Progreso{"selmora", "descargando", 10, 100, 0.0, 0, 2}));
  EXPECT_EQ(informes[2], (Progreso{"selmora", "descargando", 20, 100, 0.0, 0, 2}));
}

// Every call to the avisador throws; the ticker must keep calling it, and the wait below needs at
// least two calls to go through.
TEST(InformadorDeProgreso, TerminarParaElHiloYLosAvisosPerdidosNoRompenNada) {
  auto progreso = crear_progreso("selmora");
  std::mutex cerrojo;
  std::condition_variable aviso;
  int llamadas = 0;
  auto avisador = crear_avisador([&](Progreso) {
    {
      std::lock_guard g(cerrojo);
      ++llamadas;
    }
    aviso.notify_all();
    throw std::runtime_error("la página no escucha");
  });

  InformadorDeProgreso informador(progreso, avisador);
  {
    std::unique_lock g(cerrojo);
    aviso.wait(g, [&] { return llamadas >= 2; });
  }
  // Once `terminar` returns, no more calls come, so a count read now must not change later.
  informador.terminar();
  int tras_terminar;
  {
    std::lock_guard g(cerrojo);
    tras_terminar = llamadas;
  }
  // The count is compared while the lock is held, against the value read after the first
  // `terminar`.
  informador.terminar();  // a second call does nothing
  std::lock_guard g(cerrojo);
  EXPECT_EQ(llamadas, tras_terminar);

  // A ticker left running is stopped by the destructor; a null avisador loses reports.
  InformadorDeProgreso sin_avisador(progreso, nullptr);
}

// Non-finite speeds become null; quotes, backslashes and control characters are escaped; an
// invalid UTF-8 byte is replaced rather than copied; a speed always has a fraction or exponent,
// such as 0.0 or 1.0e+20.
TEST(ProgresoEnJson, TextoCompactoConLasSieteClavesEnOrden) {
  constexpr std::uint64_t maximo = std::numeric_limits<std::uint64_t>::max();
  struct Caso {
    Progreso progreso;
    std::string json;
  };
  const std::vector<Caso> casos = {
      {{"selmora", "", 0, 0, 0.0, 0, 0},
       R"({"juego":"selmora","fase":"","hecho":0,"total":0,"velocidad":0.0,"ficheros":0,"ficheros_total":0})"},
      {{"selmora", "descargando", 5'242'880, 125'829'120, 1'572'864.0, 3, 40},
       R"({"juego":"selmora","fase":"descargando","hecho":5242880,"total":125829120,"velocidad":1572864.0,"ficheros":3,"ficheros_total":40})"},
      {{"a-1", "copiando", maximo, maximo, 4'194'304.5, maximo, maximo},
       R"({"juego":"a-1","fase":"copiando","hecho":18446744073709551615,"total":18446744073709551615,"velocidad":4194304.5,"ficheros":18446744073709551615,"ficheros_total":18446744073709551615})"},
      {{"x", "terminando", 0, 0, 0.1, 0, 0},
       R"({"juego":"x","fase":"terminando","hecho":0,"total":0,"velocidad":0.1,"ficheros":0,"ficheros_total":0})"},
      {{"x", "comprobando", 1, 2, 1.0 / 3.0, 3, 4},
       R"({"juego":"x","fase":"comprobando","hecho":1,"total":2,"velocidad":0.3333333333333333,"ficheros":3,"ficheros_total":4})"},
      {{"x", "", 0, 0, 1e20, 0, 0},
       R"({"juego":"x","fase":"","hecho":0,"total":0,"velocidad":1.0e+20,"ficheros":0,"ficheros_total":0})"},
      {{"x", "", 0, 0, 1e-7, 0, 0},
       R"({"juego":"x","fase":"","hecho":0,"total":0,"velocidad":1e-07,"ficheros":0,"ficheros_total":0})"},
      {{"x", "", 0, 0, std::nan(""), 0, 0},
       R"({"juego":"x","fase":"","hecho":0,"total":0,"velocidad":null,"ficheros":0,"ficheros_total":0})"},
      {{"x", "", 0, 0, std::numeric_limits<double>::infinity(), 0, 0},
       R"({"juego":"x","fase":"","hecho":0,"total":0,"velocidad":null,"ficheros":0,"ficheros_total":0})"},
      {{"com\"illa\\", "línea\n\x01", 0, 0, 0.0, 0, 0},
       "{\"juego\":\"com\\\"illa\\\\\",\"fase\":\"línea\\n\\u0001\",\"hecho\":0,\"total\":0,"
       "\"velocidad\":0.0,\"ficheros\":0,\"ficheros_total\":0}"},
      {{"\xff", "", 0, 0, 0.0, 0, 0},
       "{\"juego\":\"\xEF\xBF\xBD\",\"fase\":\"\",\"hecho\":0,\"total\":0,"
       "\"velocidad\":0.0,\"ficheros\":0,\"ficheros_total\":0}"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.json);
    const std::string json = progreso_en_json(caso.progreso);
    EXPECT_EQ(json, caso.json);

    // `ordered_json` keeps keys in the order they appear in the text, which lets the key order be
    // checked.
    const auto leido = nlohmann::ordered_json::parse(json);
    std::vector<std::string> claves;
    for (const auto& [clave, valor] : leido.items()) claves.push_back(clave);
    EXPECT_EQ(claves, (std::vector<std::string>{"juego", "fase", "hecho", "total", "velocidad", "ficheros",
                                                "ficheros_total"}));
    // Comparing bit patterns requires the parsed speed to be exactly the double that was written,
    // not merely equal when rounded.
    if (std::isfinite(caso.progreso.velocidad)) {
      ASSERT_TRUE(leido["velocidad"].is_number_float());
      EXPECT_EQ(std::bit_cast<std::uint64_t>(leido["velocidad"].get<double>()),
                std::bit_cast<std::uint64_t>(caso.progreso.velocidad));
    }
  }
}

// Extremes and awkward values (the smallest subnormal, the smallest normal, 0.1 + 0.2, large
// integers, the largest double) must all parse back to the same double.
TEST(ProgresoEnJson, LaVelocidadSeLeeIgualEnLaFormaMasCorta) {
  const std::vector<double> valores = {5e-324, 2.2250738585072014e-308, 0.1 + 0.2, 123456.789,
                                       9007199254740993.0, 1e15, 1e16, 1e17, 1.7976931348623157e308};
  for (double v : valores) {
    SCOPED_TRACE(v);
    const auto leido = nlohmann::json::parse(progreso_en_json({"x", "", 0, 0, v, 0, 0}));
    ASSERT_TRUE(leido["velocidad"].is_number_float());
    EXPECT_EQ(leido["velocidad"].get<double>(), v);
  }
}

// The event name is "progreso" and its payload is exactly the text `progreso_en_json` gives; an
// emitter error comes back unchanged.
TEST(EmitirProgreso, EmiteElEventoYDevuelveElFalloDelEmisor) {
  const Progreso foto{"selmora", "descargando", 10, 20, 0.0, 1, 2};
  EmisorGrabador bueno;
  EXPECT_TRUE(emitir_progreso(bueno, foto).has_value());
  ASSERT_EQ(bueno.eventos().size(), 1u);
  EXPECT_EQ(bueno.eventos()[0].nombre, "progreso");
  EXPECT_EQ(bueno.eventos()[0].carga, progreso_en_json(foto));

  EmisorGrabador malo("la ventana se ha cerrado");
  const auto resultado = emitir_progreso(malo, foto);
  ASSERT_FALSE(resultado.has_value());
  EXPECT_EQ(resultado.error(), "la ventana se ha cerrado");
}

// 4 threads × 200 reports must give 800 events, each with a payload that parses as JSON, so no
// report is lost or mixed with another.
TEST(AvisarConEvento, CadaInformeEsUnEventoYLosFallosSePierden) {
  auto emisor = std::make_shared<EmisorGrabador>();
  const AvisadorDeProgreso avisador = avisar_con_evento(emisor);
  constexpr int numero_de_hilos = 4;
  constexpr int numero_de_informes = 200;
  std::vector<std::thread> hilos;
  for (int h = 0; h < numero_de_hilos; ++h) {
    hilos.emplace_back([&, h] {
      for (int i = 0; i < numero_de_informes; ++i) {
        avisar(avisador, {"selmora", "descargando", std::uint64_t(h), 0, 0.0, 0, 0});
      }
    });
  }
  for (auto& h : hilos) h.join();
  const auto eventos = emisor->eventos();
  ASSERT_EQ(eventos.size(), std::size_t{numero_de_hilos} * numero_de_informes);
  for (const auto& e : eventos) {
    EXPECT_EQ(e.nombre, "progreso");
    EXPECT_TRUE(nlohmann::json::accept(e.carga)) << e.carga;
  }

  // Nobody listening, a failing or throwing shell: the report is lost, the caller goes on.
  auto fallido = std::make_shared<EmisorGrabador>("sin página");
  // The failing emitter records one attempt, while `avisar` itself returns normally.
  avisar(avisar_con_evento(fallido), {"selmora", "", 0, 0, 0.0, 0, 0});
  EXPECT_EQ(fallido->eventos().size(), 1u);
  // A throwing emitter, a null emitter and a null avisador must all return without an error
  // reaching the caller.
  avisar(avisar_con_evento(std::make_shared<EmisorQueLanza>()), {"selmora", "", 0, 0, 0.0, 0, 0});
  avisar(avisar_con_evento(nullptr), {"selmora", "", 0, 0, 0.0, 0, 0});
  avisar(nullptr, {"selmora", "", 0, 0, 0.0, 0, 0});
}

}  // namespace
}  // namespace tovira
