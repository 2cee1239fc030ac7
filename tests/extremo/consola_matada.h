// The real program killed with SIGKILL at random instants of a console
// install, against nginx with the object store throttled, and the checks that
// hold after every kill: the record names a whole build (or none), the
// installed files keep their inodes until the switch, and no object that had
// reached its place is fetched again.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extremo/escenario.h"
#include "extremo/vigia.h"
#include "documentos/fichero_local.h"
#include "documentos/rutas.h"
#include "instalar/descarga.h"
#include "instalar/instalado.h"

namespace tovira::prueba::matar {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

inline constexpr std::uint64_t kib = 1024;
inline constexpr std::size_t muertes_por_escenario = 10;

inline std::string objeto(const Fichero& f) {
  return "/descargas/escritorio/" + ruta_de_objeto(f.sha256);
}

// A build of many small files at the top of its folder (so that removing a
// version folder takes a while) and a few big ones that the throttled store
// sends slowly (so that the downloads do). `codigo` changes some of them.
inline std::vector<FicheroDeJuego> build(std::uint64_t codigo) {
  std::vector<FicheroDeJuego> ficheros{{"selmora.sh", "#!/bin/sh\necho Selmora " + std::to_string(codigo) + "\n"}};
  for (int i = 0; i < 240; ++i) {
    char nombre[32];
    std::snprintf(nombre, sizeof nombre, "f%03d.dat", i);
    // Every third small file changes from one code to the next.
    const std::uint64_t semilla = 1000 + static_cast<std::uint64_t>(i) + (i % 3 == 0 ? codigo * 10000 : 0);
    ficheros.push_back({nombre, datos_de_relleno(2 * kib + static_cast<std::uint64_t>(i), semilla)});
  }
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t semilla = 50 + static_cast<std::uint64_t>(i) + (i == 0 ? codigo * 100 : 0);
    ficheros.push_back({"datos/region" + std::to_string(i) + ".pak", datos_de_relleno(640 * kib, semilla)});
  }
  return ficheros;
}

// The regular files below `carpeta`, relative, "/"-separated.
inline std::set<std::string> ficheros_en(const fs::path& carpeta) {
  std::set<std::string> lista;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(carpeta, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_regular_file()) lista.insert(fs::relative(it->path(), carpeta).generic_string());
  }
  return lista;
}

inline std::map<std::string, ino_t> inodos(const fs::path& carpeta, const Indice& indice) {
  std::map<std::string, ino_t> lista;
  for (const Fichero& f : indice.ficheros) {
    struct stat datos {};
    lista[f.ruta] = ::stat(ruta_local(carpeta, f.ruta).c_str(), &datos) == 0 ? datos.st_ino : 0;
  }
  return lista;
}

// True while some connection to the host's port is still open on the host's
// side: nginx logs a request only when it has finished with it, so the
// access log is whole once none is.
inline bool conexiones_abiertas(int puerto) {
  std::ifstream tabla("/proc/net/tcp");
  std::string linea;
  std::getline(tabla, linea);
  char local[16];
  std::snprintf(local, sizeof local, ":%04X", puerto);
  while (std::getline(tabla, linea)) {
    std::istringstream campos(linea);
    std::string numero, direccion_local, remota, estado;
    campos >> numero >> direccion_local >> remota >> estado;
    // ESTABLISHED, SYN_SENT, SYN_RECV, CLOSE_WAIT
    const bool viva = estado == "01" || estado == "02" || estado == "03" || estado == "08";
    if (viva && direccion_local.ends_with(local)) return true;
  }
  return false;
}

// How one killed run is chosen: after a delay from its start, or a little
// after one of the events of a whole run.
struct Golpe {
  std::optional<std::string> tras_evento;
  std::chrono::microseconds espera{0};
};

class ConsolaMatada : public Escenario {
 protected:
  struct Medida {
    std::chrono::milliseconds duracion{0};
    std::vector<std::pair<std::string, std::chrono::microseconds>> eventos;  // distinct, when first seen
  };

  // A run to its end, watched: its length and its events.
  Medida medir(const fs::path& raiz_de_la_run) {
    Lanzamiento l = lanzamiento({"--prueba-instalar", "selmora"}, "medida-" + std::to_string(++runs_));
    for (std::string& v : l.entorno) {
      if (v.starts_with("TOVIRA_RAIZ=")) v = "TOVIRA_RAIZ=" + raiz_de_la_run.string();
    }
    fs::create_directories(raiz_de_la_run);
    const auto instalada = leer_instalado(raiz_de_la_run, "selmora");
    Vigia vigia(raiz_de_la_run, instalada ? std::optional(raiz_de_la_run / "selmora" / instalada->carpeta)
                                          : std::nullopt);
    Medida m;
    const auto inicio = Reloj::now();
    Proceso p(l);
    std::optional<Final> final;
    while (!(final = p.mirar()) && Reloj::now() - inicio < 120s) {
      for (const std::string& e : vigia.leer(5ms)) {
        if (std::none_of(m.eventos.begin(), m.eventos.end(), [&](const auto& visto) { return visto.first == e; })) {
          m.eventos.emplace_back(e, std::chrono::duration_cast<std::chrono::microseconds>(Reloj::now() - inicio));
        }
      }
    }
    m.duracion = std::chrono::duration_cast<std::chrono::milliseconds>(Reloj::now() - inicio);
    EXPECT_TRUE(final && !final->por_senal && final->codigo == 0)
        << (final ? describir(*final) : "still running") << leer(l.error);
    return m;
  }

  // Golpes for one scenario: each event of the measured run once, so that
  // the short steps of the switch are hit too, and the rest at random delays
  // over the run's length; in the order of the instants they stand for, so
  // that the kills march through the install as each run resumes the last.
  std::vector<Golpe> golpes(const Medida& m, std::size_t muertes) {
    struct Previsto {
      Golpe golpe;
      std::chrono::microseconds cuando;
    };
    std::vector<Previsto> lista;
    auto eventos = m.eventos;
    std::shuffle(eventos.begin(), eventos.end(), azar_);
    std::uniform_int_distribution<int> poco(0, 3000);
    for (std::size_t i = 0; i < eventos.size() && lista.size() < muertes - 2; ++i) {
      const std::chrono::microseconds espera(poco(azar_));
      lista.push_back({{eventos[i].first, espera}, eventos[i].second + espera});
    }
    std::uniform_int_distribution<std::int64_t> cuando(0, std::chrono::microseconds(m.duracion).count());
    while (lista.size() < muertes) {
      const std::chrono::microseconds espera(cuando(azar_));
      lista.push_back({{std::nullopt, espera}, espera});
    }
    std::sort(lista.begin(), lista.end(), [](const Previsto& a, const Previsto& b) { return a.cuando < b.cuando; });
    std::vector<Golpe> golpes;
    for (const Previsto& p : lista) golpes.push_back(p.golpe);
    return golpes;
  }

  // One run killed as `golpe` says (or ended on its own first); then the
  // checks of every kill. Gives the state the kill found, for the figures.
  std::string matar(const Golpe& golpe) {
    const auto instalada = leer_instalado(raiz(), "selmora");
    fs::create_directories(raiz());
    Vigia vigia(raiz(), instalada ? std::optional(raiz() / "selmora" / instalada->carpeta) : std::nullopt);
    const Lanzamiento l = lanzamiento({"--prueba-instalar", "selmora"}, "muerte-" + std::to_string(++runs_));
    const auto inicio = Reloj::now();
    std::optional<Reloj::time_point> hora;
    if (!golpe.tras_evento) hora = inicio + golpe.espera;
    Proceso p(l);
    std::optional<Final> final;
    while (!(final = p.mirar()) && Reloj::now() - inicio < 120s) {
      if (hora && Reloj::now() >= *hora) {
        p.senalar(SIGKILL);
        final = p.esperar(60s);
        break;
      }
      for (const std::string& e : vigia.leer(hora ? 1ms : 5ms)) {
        if (!hora && e == *golpe.tras_evento) hora = Reloj::now() + golpe.espera;
      }
    }
    EXPECT_TRUE(final.has_value()) << "the run neither ended nor died";
    std::string estado;
    if (final && !final->por_senal) {
      EXPECT_EQ(final->codigo, 0) << leer(l.error);
      estado = "terminada";
    } else {
      estado = describir_estado(leer(l.salida));
    }
    comprobar_tras_muerte();
    return estado;
  }

  // Where a killed run was: the last phase it printed, or "instalada" once
  // its install had ended, and what its game folder holds.
  std::string describir_estado(const std::string& salida) {
    std::string fase = "arranque";
    for (const std::string& linea : lineas(salida)) {
      if (linea.starts_with("instalada la")) fase = "instalada";
      else if (const auto p = leer_linea_de_progreso(linea); p && !p->fase.empty() && fase != "instalada") fase = p->fase;
    }
    const fs::path g = raiz() / "selmora";
    const auto registro = leer_instalado(raiz(), "selmora");
    std::string disco = registro ? "registro " + registro->carpeta : "sin registro";
    for (const auto& [codigo, indice] : indices_) {
      const std::string v = "v" + std::to_string(codigo);
      if (registro && registro->codigo > codigo) continue;  // an older version the clean-up removes
      if (fs::exists(g / (v + ".parcial"))) disco += ", " + v + ".parcial";
      if (fs::exists(g / v) && (!registro || registro->carpeta != v)) disco += ", " + v + " sin registrar";
    }
    return fase + " (" + disco + ")";
  }

  // The checks that hold after any kill: the record names a whole build; the
  // installed build's inodes are unchanged while it is the one recorded; the
  // objects whose files are in place are noted, so that no later request may
  // ask for them again.
  void comprobar_tras_muerte() {
    const fs::path g = raiz() / "selmora";
    const auto registro = leer_instalado(raiz(), "selmora");
    EXPECT_TRUE(registro || !fs::exists(g / "instalado.json"))
        << "instalado.json names a version folder that lacks its executable";
    if (registro) {
      SCOPED_TRACE("recorded: " + registro->carpeta);
      ASSERT_TRUE(indices_.contains(registro->codigo));
      EXPECT_EQ(registro->indice, indices_.at(registro->codigo));
      EXPECT_EQ(registro->carpeta, "v" + std::to_string(registro->codigo));
      const fs::path carpeta = ruta_local(g, registro->carpeta);
      std::set<std::string> esperados;
      for (const Fichero& f : registro->indice.ficheros) {
        esperados.insert(f.ruta);
        if (danados_.contains(f.ruta)) continue;
        EXPECT_TRUE(fichero_correcto(ruta_local(carpeta, f.ruta), f)) << f.ruta;
        ++comparados_;
      }
      std::set<std::string> hay = ficheros_en(carpeta);
      if (!danados_.empty()) {
        // A repair downloads into the recorded folder: its partial files
        // stand there, and a damaged file may be missing until it comes.
        const std::string parciales = std::string(carpeta_de_parciales) + "/";
        std::erase_if(hay, [&](const std::string& ruta) { return ruta.starts_with(parciales); });
        hay.insert(danados_.begin(), danados_.end());
      }
      EXPECT_EQ(hay, esperados) << "the recorded folder holds exactly its build";
      if (inodos_ && registro->codigo == inodos_->first) {
        EXPECT_EQ(inodos(carpeta, registro->indice), inodos_->second) << "the installed files were replaced";
      }
    }
    // Wait for the host to finish with the killed run's requests (generous:
    // a throttled answer notices the closed connection at its next send).
    const auto plazo = Reloj::now() + 60s;
    while (conexiones_abiertas(puerto_) && Reloj::now() < plazo) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(conexiones_abiertas(puerto_));
    std::set<std::string> colocados;
    for (const auto& [codigo, indice] : indices_) {
      for (const std::string sufijo : {"", ".parcial"}) {
        const fs::path carpeta = g / ("v" + std::to_string(codigo) + sufijo);
        if (!fs::exists(carpeta)) continue;
        for (const Fichero& f : indice.ficheros) {
          if (fichero_correcto(ruta_local(carpeta, f.ruta), f)) colocados.insert(objeto(f));
        }
      }
    }
    colocados_.push_back({servidor().peticiones().size(), std::move(colocados)});
  }

  // No request after a kill asked for an object that was in place then.
  void comprobar_peticiones() {
    const auto peticiones = servidor().peticiones();
    for (const auto& [desde, colocados] : colocados_) {
      for (std::size_t i = desde; i < peticiones.size(); ++i) {
        EXPECT_FALSE(colocados.contains(peticiones[i].ruta))
            << peticiones[i].ruta << " was in place and was fetched again (request " << i << ")";
      }
    }
  }

  // A clean run to its end: the game installed as `indice`, checked whole
  // once `antes_de_comprobar` has run. While damaged files may be left, its
  // check may still find some.
  void terminar(const Indice& indice, const std::function<void()>& antes_de_comprobar = {}) {
    const Ejecucion e = tovira({"--prueba-instalar", "selmora"});
    ASSERT_FALSE(e.final.por_senal) << describir(e.final);
    EXPECT_EQ(e.final.codigo, 0) << e.error;
    const auto l = lineas(e.salida);
    ASSERT_FALSE(l.empty());
    if (danados_.empty()) EXPECT_EQ(l.back(), "comprobada: 0 ficheros rotos");
    else EXPECT_TRUE(std::regex_match(l.back(), std::regex("comprobada: [0-9]+ ficheros rotos"))) << l.back();
    if (antes_de_comprobar) antes_de_comprobar();
    danados_.clear();
    comprobar_instalado(raiz(), indice);
    comprobar_tras_muerte();
    comparados_ += indice.ficheros.size();
  }

  void escenario(const std::string& nombre, const Medida& m, const Indice& destino,
                 std::size_t muertes = muertes_por_escenario, const std::function<void()>& antes_de_comprobar = {}) {
    for (const Golpe& golpe : golpes(m, muertes)) {
      const std::string estado = matar(golpe);
      ++estados_[nombre + ": " + estado];
      if (HasFatalFailure()) return;
    }
    terminar(destino, antes_de_comprobar);
  }

  // A fixed seed, printed on failure; TOVIRA_SEMILLA picks another one.
  std::uint64_t sembrar() {
    const char* otra = std::getenv("TOVIRA_SEMILLA");
    const std::uint64_t semilla = otra ? std::stoull(otra) : 20261215;
    azar_.seed(semilla);
    return semilla;
  }

  // Publishes build 1, starts the throttled host: small objects go at full
  // speed, each big one takes about a second.
  Indice preparar() {
    const auto v1 = publicar_selmora(build(1), "selmora.sh", 1);
    indices_[1] = v1.indice;
    arrancar_servidor({.limite_objetos = 512 * kib, .limite_tras = 64 * kib});
    puerto_ = std::stoi(servidor().direccion().substr(servidor().direccion().rfind(':') + 1));
    return v1.indice;
  }

  // What the kills found, for the test's output.
  void imprimir_cifras(std::uint64_t semilla) {
    std::ostringstream cifras;
    int muertes = 0;
    for (const auto& [estado, veces] : estados_) {
      cifras << "  " << veces << " × " << estado << "\n";
      if (estado.find(": terminada") == std::string::npos) muertes += veces;
    }
    std::printf("semilla %llu: %d muertes, %llu ficheros comparados\n%s", static_cast<unsigned long long>(semilla),
                muertes, static_cast<unsigned long long>(comparados_), cifras.str().c_str());
  }

  std::mt19937_64 azar_;
  std::map<std::uint64_t, Indice> indices_;
  std::optional<std::pair<std::uint64_t, std::map<std::string, ino_t>>> inodos_;
  std::vector<std::pair<std::size_t, std::set<std::string>>> colocados_;
  std::map<std::string, int> estados_;
  // Files of the recorded build that were damaged on purpose and that a
  // repair has not fetched again yet: they may be wrong or missing.
  std::set<std::string> danados_;
  std::uint64_t comparados_ = 0;
  int puerto_ = 0;
  int runs_ = 0;
};

}  // namespace tovira::prueba::matar
