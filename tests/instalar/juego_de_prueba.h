// Helpers of the install and repair tests: an object store served by the
// in-process test host, file indexes built from contents, a recorder of
// progress reports and small file utilities.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comun/almacen_prueba.h"
#include "comun/carpeta_temporal.h"
#include "comun/en_uso_prueba.h"
#include "comun/ficheros_prueba.h"
#include "comun/servidor_prueba.h"
#include "documentos/registros.h"
#include "red/cliente_http.h"
#include "instalar/descarga.h"
#include "instalar/progreso.h"
#include "plataforma/procesos.h"
#include "url/url.h"

namespace tovira::prueba {

// The inode of `ruta`, 0 when it does not exist.
inline ino_t inodo(const std::filesystem::path& ruta) {
  struct stat datos {};
  return ::stat(ruta.c_str(), &datos) == 0 ? datos.st_ino : 0;
}

// A game started by the launcher from `carpeta` (a shell loop) that runs
// until the file `fin` exists. `terminar` (and the object's end, also after
// a failed assertion) makes `fin` and waits until the game has ended, under
// whatever name its folder has by then (an install may have set it aside).
class JuegoEnMarcha {
 public:
  JuegoEnMarcha(const std::filesystem::path& carpeta, std::filesystem::path fin) : fin_(std::move(fin)) {
    std::filesystem::remove(fin_);
    const std::string guion = "while [ ! -e '" + fin_.string() + "' ]; do sleep 0.01; done";
    EXPECT_TRUE(plataforma::iniciar_programa("/bin/sh", {"-c", guion}, carpeta).has_value());
    for (int i = 0; i < 6000 && (pid_ = buscar(guion)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(pid_, 0) << "the game did not start";
  }
  JuegoEnMarcha(const JuegoEnMarcha&) = delete;
  JuegoEnMarcha& operator=(const JuegoEnMarcha&) = delete;
  ~JuegoEnMarcha() { terminar(); }
  void terminar() {
    escribir(fin_, "");
    // The launcher reaps its children at once, so the number is gone with
    // the game.
    for (int i = 0; i < 6000 && pid_ > 0 && (::kill(pid_, 0) == 0 || errno != ESRCH); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // The process whose last argument is `guion`, or 0.
  static pid_t buscar(const std::string& guion) {
    const std::string cola = std::string("-c") + '\0' + guion + '\0';
    std::error_code error;
    for (const auto& entrada : std::filesystem::directory_iterator("/proc", error)) {
      const std::string nombre = entrada.path().filename().string();
      if (nombre.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream f(entrada.path() / "cmdline", std::ios::binary);
      const std::string linea = todo_de(f);
      if (linea.ends_with(cola)) return static_cast<pid_t>(std::stol(nombre));
    }
    return 0;
  }

  std::filesystem::path fin_;
  pid_t pid_ = 0;
};

// A temporary games root, the object store of the published builds
// (AlmacenDePrueba), a client and short waits between attempts. The client's
// time-outs are long: no test here waits for one, and an answer the host
// holds at a gate must not be cut on a slow machine.
class JuegoDePrueba {
 public:
  JuegoDePrueba() { std::filesystem::create_directories(raiz()); }

  const std::filesystem::path raiz() const { return carpeta_.ruta() / "juegos"; }
  const std::filesystem::path& temporal() const { return carpeta_.ruta(); }
  ServidorPrueba& servidor() { return servidor_; }
  const Cliente& cliente() const { return cliente_; }
  const url::Url& direccion_version() const { return direccion_version_; }
  const OpcionesDescarga& opciones() const { return opciones_; }
  // What an install or repair of this game runs with.
  Ejecucion ejecucion(AvisadorDeProgreso avisador, const Cancelacion& cancelacion) const {
    return {.cliente = cliente_, .base = direccion_version_, .cancelacion = cancelacion, .opciones = opciones_,
            .avisador = std::move(avisador)};
  }

  // A file of a build with `contenido`, put in the object store unless
  // `publicado` is false.
  Fichero fichero(std::string ruta, std::string_view contenido, bool publicado = true) {
    return almacen_.fichero(std::move(ruta), contenido, publicado);
  }

  // The request path of a file's object.
  static std::string ruta_objeto(const Fichero& f) { return direccion_de_objeto(f.sha256); }

  // Requests for objects so far.
  std::size_t peticiones() const { return servidor_.solicitudes().size(); }

 private:
  CarpetaTemporal carpeta_;
  ServidorPrueba servidor_;
  AlmacenDePrueba almacen_{servidor_, carpeta_.ruta() / "almacen"};
  Cliente cliente_ = crear_cliente_http({.espera_conexion = std::chrono::seconds(60),
                                         .espera_lectura = std::chrono::seconds(60)})
                         .value();
  url::Url direccion_version_ =
      url::Url::analizar(servidor_.direccion("/descargas/escritorio/juegos/uno/version.json")).value();
  OpcionesDescarga opciones_{.espera_entre_intentos = std::chrono::milliseconds(10)};
};

// An index of game `juego` whose executable is its first file.
inline Indice indice_de(std::string juego, std::uint64_t codigo, std::vector<Fichero> ficheros,
                        std::string contenido = "") {
  Indice indice{.formato = "rirozurozaz.indice/1",
                .juego = std::move(juego),
                .plataforma = "windows",
                .codigo = codigo,
                .contenido = std::move(contenido),
                .ejecutable = ficheros.empty() ? std::string() : ficheros.front().ruta,
                .ficheros = std::move(ficheros)};
  for (const Fichero& f : indice.ficheros) indice.bytes += f.bytes;
  return indice;
}

// Keeps every progress report it is given, from any thread.
class RegistroDeAvisos {
 public:
  AvisadorDeProgreso avisador() {
    return crear_avisador([this](Progreso p) {
      {
        std::lock_guard cerrojo(cerrojo_);
        avisos_.push_back(std::move(p));
      }
      nuevo_.notify_all();
    });
  }
  // Waits until some report satisfies `condicion`; false when none has after
  // `plazo`, which only a broken build reaches.
  bool esperar(const std::function<bool(const Progreso&)>& condicion,
               std::chrono::seconds plazo = std::chrono::seconds(60)) const {
    std::unique_lock cerrojo(cerrojo_);
    return nuevo_.wait_for(cerrojo, plazo, [&] { return std::any_of(avisos_.begin(), avisos_.end(), condicion); });
  }
  bool esperar_fase(std::string_view fase, std::chrono::seconds plazo = std::chrono::seconds(60)) const {
    return esperar([&](const Progreso& p) { return p.fase == fase; }, plazo);
  }
  std::vector<Progreso> avisos() const {
    std::lock_guard cerrojo(cerrojo_);
    return avisos_;
  }
  // The reports of phase `fase`.
  std::vector<Progreso> de_fase(std::string_view fase) const {
    std::vector<Progreso> elegidos;
    for (const Progreso& p : avisos()) {
      if (p.fase == fase) elegidos.push_back(p);
    }
    return elegidos;
  }

 private:
  mutable std::mutex cerrojo_;
  mutable std::condition_variable nuevo_;
  std::vector<Progreso> avisos_;
};

// Runs `operacion` (an install or a repair reporting to `avisos`) on a thread
// of its own while the host holds the next answer of `ruta`, and lets that
// answer go once a report of phase `fase` has been recorded: the run is then
// seen in that phase by its ticker however slow the machine is. Gives what
// `operacion` gives. When no such report comes for a long while the answer is
// let go all the same, and the caller's checks of the reports fail.
template <typename Operacion>
auto retener_hasta_fase(ServidorPrueba& servidor, const std::string& ruta, const RegistroDeAvisos& avisos,
                        std::string_view fase, Operacion operacion) {
  const std::string compuerta = "fase " + std::string(fase) + " en " + ruta;
  servidor.encolar(ruta, {.compuerta = compuerta});
  auto en_curso = std::async(std::launch::async, std::move(operacion));
  avisos.esperar_fase(fase);
  servidor.abrir(compuerta);
  return en_curso.get();
}

}  // namespace tovira::prueba
