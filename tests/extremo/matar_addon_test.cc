// The console add-on cycle of the real program killed with SIGKILL while it
// updates an installed add-on and while it removes it: at random instants,
// and at chosen steps of the placement and the removal, seen as they happen
// in the add-on's folders. After every kill the next run of the same add-on
// must go through: its install leaves exactly the published files (its own
// check), and its removal then leaves only the player's file, which it can
// only do when the registry named exactly what the install had placed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comun/ficheros_prueba.h"
#include "extremo/escenario.h"
#include "documentos/fichero_local.h"

namespace tovira::prueba {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Reloj = std::chrono::steady_clock;

constexpr const char* nombre_addon = "Caido";

// Version 1 (installed before each run) and version 2 (published): a changed
// table of contents and script, a file only 1 has, one only 2 has, and media
// of which every other one changes.
std::vector<FicheroDeJuego> version(int v) {
  std::vector<FicheroDeJuego> ficheros{
      {std::string(nombre_addon) + ".toc", "## Title: Caído\n## Version: " + std::to_string(v) + "\n"},
      {"Codigo/nucleo.lua", "print(" + std::to_string(v) + ")\n"},
      {v == 1 ? "Codigo/viejo.lua" : "Codigo/nuevo.lua", datos_de_relleno(5000, 70 + v)}};
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t semilla = 100 + static_cast<std::uint64_t>(i) + (i % 2 == 0 ? 1000 * v : 0);
    ficheros.push_back({"Medios/m" + std::to_string(i) + ".blp", datos_de_relleno(150'000, semilla)});
  }
  return ficheros;
}

// Watches the add-on's folder and its two sub-folders for entries made,
// moved in or removed: the steps of a placement and of a removal.
class Vigia {
 public:
  explicit Vigia(const fs::path& carpeta) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("inotify_init1");
    for (const fs::path& c : {carpeta, carpeta / "Codigo", carpeta / "Medios"}) {
      ::inotify_add_watch(fd_, c.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE);
    }
  }
  Vigia(const Vigia&) = delete;
  Vigia& operator=(const Vigia&) = delete;
  ~Vigia() { ::close(fd_); }

  // The number of events that arrived within `plazo` (0 when none did).
  std::size_t leer(std::chrono::milliseconds plazo) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(plazo.count())) <= 0) return 0;
    alignas(inotify_event) char memoria[8192];
    const ssize_t n = ::read(fd_, memoria, sizeof memoria);
    std::size_t eventos = 0;
    for (ssize_t i = 0; i < n; ++eventos) {
      const auto* e = reinterpret_cast<const inotify_event*>(memoria + i);
      i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    return eventos;
  }

 private:
  int fd_;
};

class AddonMatado : public Escenario {
 protected:
  fs::path carpeta_addon() const { return documentos() / "AddOns" / nombre_addon; }
  fs::path registro() const { return documentos() / "Lanzador" / "addons.json"; }

  // Version `v` in place, as an earlier run left it, with a file of the
  // player's beside it, another add-on in the registry and the player's
  // own things elsewhere in the documents folder.
  void poner_version(int v) {
    fs::remove_all(casa());
    for (const FicheroDeJuego& f : v == 1 ? v1_ : v2_) escribir(carpeta_addon() / f.ruta, f.contenido);
    escribir(carpeta_addon() / "mis notas.txt", "del jugador");
    escribir(documentos() / "AddOns" / "Suyo" / "Suyo.toc", "## Title: Suyo\n");
    escribir(documentos() / "capturas" / "una.png", "no es del lanzador");
    escribir(registro(), registro_con(v).dump(2));
  }
  void poner_version_1() { poner_version(1); }

  // The registry with version `v` of the add-on (0: without it) beside the other one.
  Json registro_con(int v) const {
    Json addons = {{"Otro", otro_}};
    if (v == 0) return Json{{"addons", addons}};
    Json ficheros = Json::array();
    for (const FicheroDeJuego& f : v == 1 ? v1_ : v2_) {
      Sha256 sha;
      sha.anadir(f.contenido);
      ficheros.push_back({{"ruta", f.ruta}, {"bytes", f.contenido.size()}, {"sha256", a_hex(sha.terminar())}});
    }
    return Json{{"addons", {{nombre_addon, {{"version", std::to_string(v)}, {"ficheros", ficheros}}}, {"Otro", otro_}}}};
  }

  // Every file of the documents folder outside the add-on's folder and the
  // launcher's own, with its content.
  std::map<std::string, std::string> lo_de_fuera() const {
    std::map<std::string, std::string> hay;
    for (auto it = fs::recursive_directory_iterator(documentos()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string r = fs::relative(it->path(), documentos()).generic_string();
      if (r.starts_with("Lanzador") || r.starts_with(std::string("AddOns/") + nombre_addon)) continue;
      hay[r] = it->is_regular_file() ? leer(it->path()) : "";
    }
    return hay;
  }

  Lanzamiento ciclo(const std::string& salida) {
    Lanzamiento l = lanzamiento({"--prueba-addon", nombre_addon}, salida);
    l.entorno.push_back("HOME=" + casa().string());
    l.entorno.push_back("TOVIRA_ADDONS=" + servidor().direccion() + "/api/addons");
    return l;
  }

  // A whole cycle that must go through, and what it must leave.
  void comprobar_ciclo_entero() {
    const Ejecucion e = tovira_con_addons({"--prueba-addon", nombre_addon});
    ASSERT_FALSE(e.final.por_senal) << describir(e.final) << "\n" << e.error;
    ASSERT_EQ(e.final.codigo, 0) << e.error;
    const auto salida = lineas(e.salida);
    ASSERT_EQ(salida.size(), 4u) << e.salida;
    EXPECT_EQ(salida[1], std::string("instalado ") + nombre_addon + " 2: " + std::to_string(v2_.size()) +
                             " ficheros comprobados; el .toc dice «Caído» 2");
    EXPECT_EQ(salida[3], "quitado: queda la carpeta (con lo del jugador)");
    std::vector<std::string> quedan;
    for (const auto& e : fs::recursive_directory_iterator(carpeta_addon())) {
      quedan.push_back(fs::relative(e.path(), carpeta_addon()).generic_string());
    }
    EXPECT_EQ(quedan, std::vector<std::string>{"mis notas.txt"});
    const Json leido = Json::parse(leer(registro()), nullptr, false);
    EXPECT_EQ(leido, (Json{{"addons", {{"Otro", otro_}}}})) << leer(registro());
    EXPECT_FALSE(fs::exists(documentos() / "Lanzador" / "descargas" / nombre_addon));
    EXPECT_FALSE(fs::exists(documentos() / "Lanzador" / "addons.json.nuevo"));
  }

  // What one run killed on the way showed.
  struct Corrida {
    bool matada = false;  // the kill met the running program
    std::size_t vistos = 0;  // steps seen
    Reloj::duration duro{};  // how long it ran
    std::optional<Final> final;
  };
  // One run of the cycle, killed once it has shown `tras_pasos` steps (when
  // not 0; `nunca` lets it run to its end), else at `tras` from its start.
  static constexpr std::size_t nunca = SIZE_MAX;
  Corrida correr_y_matar(const std::string& salida, std::size_t tras_pasos, Reloj::duration tras) {
    Corrida c;
    Vigia vigia(carpeta_addon());
    const auto inicio = Reloj::now();
    Proceso p(ciclo(salida));
    while (!p.mirar()) {
      if (tras_pasos ? c.vistos >= tras_pasos : Reloj::now() - inicio >= tras) {
        p.senalar(SIGKILL);
        c.matada = true;
        break;
      }
      if (tras_pasos) {
        c.vistos += vigia.leer(2ms);
      } else {
        std::this_thread::sleep_for(200us);
      }
    }
    c.final = p.esperar(std::chrono::minutes(1));
    c.matada = c.matada && c.final && c.final->por_senal;
    c.duro = Reloj::now() - inicio;
    return c;
  }

  const std::vector<FicheroDeJuego> v1_ = version(1);
  const std::vector<FicheroDeJuego> v2_ = version(2);
  const Json otro_ = {{"version", "0.1"}, {"ficheros", Json::array()}};
};

TEST_F(AddonMatado, TrasCadaMuerteLaSiguienteVueltaDejaLoPublicado) {
  publicar_addon(nombre_addon, "Caído", "2", v2_);
  arrancar_servidor({.catalogo_de_addons = true});

  // One run undisturbed: how long it takes and how many steps it shows.
  poner_version_1();
  const Corrida entera = correr_y_matar("entera", nunca, {});
  ASSERT_TRUE(entera.final && !entera.final->por_senal);
  ASSERT_EQ(entera.final->codigo, 0) << leer(carpeta() / "nginx" / "salidas" / "entera.error");
  std::size_t pasos = entera.vistos;
  Reloj::duration duracion = entera.duro;
  ASSERT_GT(pasos, 4u);

  // Kills after the first step of the placement, at a quarter, half and
  // three quarters of the steps and at the one before the last (the
  // removal: after the last one the program may have ended before the
  // signal lands), then at random instants of the first three quarters of
  // the run (a run on a busy machine may end sooner than the measured one).
  struct Muerte {
    std::size_t tras_pasos = 0;  // 0: at `tras` from the start
    Reloj::duration tras{};
  };
  std::vector<Muerte> muertes;
  for (std::size_t k : {std::size_t{1}, pasos / 4, pasos / 2, 3 * pasos / 4, pasos - 1}) {
    muertes.push_back({std::max<std::size_t>(k, 1), {}});
  }
  std::mt19937_64 azar(std::random_device{}());
  const auto micros = [](Reloj::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d); };
  std::uniform_int_distribution<std::int64_t> instante(0, micros(duracion).count() * 3 / 4);
  for (int i = 0; i < 6; ++i) muertes.push_back({0, std::chrono::microseconds(instante(azar))});

  // A kill that finds the program already ended shows nothing: the run is
  // done again, its instant drawn from the shortest run seen so far and its
  // step count within the steps that run showed (a busy machine makes the
  // measured run slow and the later ones fast, and inotify merges events
  // that come close together), so the count does not hang on how fast the
  // measured run happened to be.
  int numero = 0;
  std::size_t matadas = 0;
  for (Muerte m : muertes) {
    for (int vez = 0; vez < 6; ++vez) {
      const std::string que = m.tras_pasos ? "tras " + std::to_string(m.tras_pasos) + " pasos"
                                           : "a los " + std::to_string(micros(m.tras).count()) + " µs";
      SCOPED_TRACE(que);
      poner_version_1();
      const Corrida c = correr_y_matar("matada-" + std::to_string(++numero), m.tras_pasos, m.tras);
      const bool matada = c.matada;
      if (!matada) {
        duracion = std::min(duracion, c.duro);
        if (m.tras_pasos) m.tras_pasos = std::max<std::size_t>(1, std::min(m.tras_pasos, c.vistos) - 1);
        m.tras = std::chrono::microseconds(
            std::uniform_int_distribution<std::int64_t>(0, micros(duracion).count() * 3 / 4)(azar));
      }
      comprobar_ciclo_entero();
      if (HasFatalFailure()) return;
      if (matada) {
        ++matadas;
        break;
      }
    }
  }
  // Most kills must have met a running program, or the test shows nothing.
  EXPECT_GE(matadas, muertes.size() - 2) << pasos << " steps in " << micros(duracion).count() << " µs";
  std::cout << "[ MATADAS  ] " << matadas << " of " << muertes.size() << ", " << pasos << " steps in "
            << micros(duracion).count() << " µs\n";
}

TEST_F(AddonMatado, UnaRetiradaMatadaDejaElRegistroEnteroYLoDelJugador) {
  // Version 2 is in place, so the cycle's install fetches nothing and its
  // removal is most of the run. Right after each kill the registry is whole
  // (with the add-on or without it), the player's files are all there and
  // nothing outside the add-on's folder changed; the next run goes through.
  publicar_addon(nombre_addon, "Caído", "2", v2_);
  arrancar_servidor({.catalogo_de_addons = true});
  poner_version(2);
  const auto fuera = lo_de_fuera();
  const Corrida entera = correr_y_matar("entera", nunca, {});
  ASSERT_TRUE(entera.final && !entera.final->por_senal);
  ASSERT_EQ(entera.final->codigo, 0) << leer(carpeta() / "nginx" / "salidas" / "entera.error");
  std::size_t pasos = entera.vistos;
  Reloj::duration duracion = entera.duro;
  ASSERT_GT(pasos, 2u);

  std::mt19937_64 azar(std::random_device{}());
  const auto micros = [](Reloj::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d); };
  const Json con = registro_con(2), sin = registro_con(0);
  int numero = 0;
  std::size_t matadas = 0;
  constexpr int muertes = 8;
  for (int i = 0; i < muertes; ++i) {
    // Half after a drawn number of the removal's steps, half at a drawn
    // instant of the run; one that finds the program ended is drawn again.
    for (int vez = 0; vez < 6; ++vez) {
      const bool por_pasos = i % 2 == 0;
      const std::size_t tras_pasos = std::uniform_int_distribution<std::size_t>(1, pasos - 1)(azar);
      const auto tras = std::chrono::microseconds(
          std::uniform_int_distribution<std::int64_t>(0, micros(duracion).count() * 9 / 10)(azar));
      SCOPED_TRACE(por_pasos ? "tras " + std::to_string(tras_pasos) + " pasos"
                             : "a los " + std::to_string(tras.count()) + " µs");
      poner_version(2);
      const Corrida c = correr_y_matar("retirada-" + std::to_string(++numero), por_pasos ? tras_pasos : 0, tras);
      const bool matada = c.matada;
      if (!matada) {
        duracion = std::min(duracion, c.duro);
        pasos = std::max<std::size_t>(2, std::min(pasos, c.vistos));
      }
      // Right after the kill.
      const Json leido = Json::parse(leer(registro()), nullptr, false);
      EXPECT_TRUE(leido == con || leido == sin) << leer(registro());
      EXPECT_EQ(leer(carpeta_addon() / "mis notas.txt"), "del jugador");
      EXPECT_EQ(lo_de_fuera(), fuera);
      // And after the next run.
      comprobar_ciclo_entero();
      EXPECT_EQ(lo_de_fuera(), fuera);
      if (HasFatalFailure()) return;
      if (matada) {
        ++matadas;
        break;
      }
    }
  }
  EXPECT_GE(matadas, static_cast<std::size_t>(muertes - 1)) << pasos << " steps in " << micros(duracion).count() << " µs";
  std::cout << "[ MATADAS  ] " << matadas << " of " << muertes << ", " << pasos << " steps in "
            << micros(duracion).count() << " µs\n";
}

}  // namespace
}  // namespace tovira::prueba
