// Helpers of the command tests: a launcher around the dispatcher with a
// temporary games root, a published store on the in-process test host, and
// recorders for answers, events and window operations.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "comun/almacen_prueba.h"
#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"
#include "comun/servidor_prueba.h"
#include "documentos/registros.h"
#include "documentos/rutas.h"
#include "red/cliente_http.h"
#include "lanzador/despachador.h"
#include "lanzador/estado.h"
#include "plataforma/eventos.h"
#include "plataforma/plataforma.h"
#include "plataforma/respuesta.h"
#include "plataforma/ventana.h"

namespace tovira::prueba {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits until `condicion` holds; false when it still does not after a long
// while (only a broken build gets there, so no test depends on the figure).
inline bool esperar_hasta(const std::function<bool()>& condicion, std::chrono::seconds limite = 60s) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (!condicion()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Writes `contenido` beside `ruta` and renames it over, so a reader waiting
// for `ruta` only ever sees the whole file.
inline std::string guion_que_escribe(const fs::path& salida, std::string_view cuerpo) {
  return "#!/bin/sh\n{ " + std::string(cuerpo) + "; } > '" + salida.string() + ".tmp' && mv '" + salida.string() +
         ".tmp' '" + salida.string() + "'\n";
}

inline void hacer_ejecutable(const fs::path& ruta) {
  fs::permissions(ruta, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
}

// A fake desktop opener first on PATH: each run writes its argument count and
// its first argument to a file of its own in `registro`.
class AbridorFalso {
 public:
  explicit AbridorFalso(const fs::path& carpeta) : bin_(carpeta / "bin"), registro_(carpeta / "abiertos") {
    fs::create_directories(registro_);
    const fs::path guion = bin_ / "xdg-open";
    escribir(guion, "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > '" + registro_.string() + "/.tmp.'$$ && mv '" +
                                registro_.string() + "/.tmp.'$$ '" + registro_.string() + "/abierto.'$$\n");
    hacer_ejecutable(guion);
    const char* antes = ::getenv("PATH");
    antes_ = antes != nullptr ? antes : "/usr/bin:/bin";
    ::setenv("PATH", (bin_.string() + ":" + antes_).c_str(), 1);
  }
  ~AbridorFalso() { ::setenv("PATH", antes_.c_str(), 1); }

  // What the opener was given, "1\n<argument>" per run, once `cuantos` runs
  // have ended.
  std::vector<std::string> abiertos(std::size_t cuantos) const {
    esperar_hasta([&] { return hechos().size() >= cuantos; });
    std::vector<std::string> textos;
    for (const fs::path& f : hechos()) textos.push_back(leer(f));
    std::sort(textos.begin(), textos.end());
    return textos;
  }
  std::size_t cuantos() const { return hechos().size(); }
  void olvidar() {
    for (const fs::path& f : hechos()) fs::remove(f);
  }

 private:
  std::vector<fs::path> hechos() const {
    std::vector<fs::path> f;
    for (const auto& e : fs::directory_iterator(registro_)) {
      if (e.path().filename().string().starts_with("abierto.")) f.push_back(e.path());
    }
    return f;
  }
  fs::path bin_;
  fs::path registro_;
  std::string antes_;
};

// One answer as the page would receive it.
struct Contestacion {
  plataforma::Desenlace desenlace;
  std::string texto;
  // The guard's free permits and the events recorded when the answer left.
  int libres_al_responder = -1;
  std::size_t eventos_al_responder = 0;

  bool operator==(const Contestacion& o) const { return desenlace == o.desenlace && texto == o.texto; }
};

inline Contestacion resuelta(std::string json) { return {plataforma::Desenlace::resuelta, std::move(json)}; }
inline Contestacion rechazada(std::string texto) { return {plataforma::Desenlace::rechazada, std::move(texto)}; }

inline std::ostream& operator<<(std::ostream& os, const Contestacion& c) {
  return os << (c.desenlace == plataforma::Desenlace::resuelta ? "resuelta " : "rechazada ") << c.texto;
}

// Keeps the one answer of a call, from any thread.
class Grabadora : public std::enable_shared_from_this<Grabadora> {
 public:
  // `al_responder` runs on the answering thread as the answer arrives.
  static std::shared_ptr<Grabadora> nueva(std::function<void(Contestacion&)> al_responder = {}) {
    auto g = std::make_shared<Grabadora>();
    g->al_responder_ = std::move(al_responder);
    return g;
  }

  plataforma::Respuesta respuesta() {
    return plataforma::Respuesta([yo = shared_from_this()](plataforma::Desenlace d, std::string texto) {
      Contestacion c{d, std::move(texto)};
      if (yo->al_responder_) yo->al_responder_(c);
      std::lock_guard cerrojo(yo->mutex_);
      yo->contestacion_ = std::move(c);
      yo->aviso_.notify_all();
    });
  }

  bool respondida() const {
    std::lock_guard cerrojo(mutex_);
    return contestacion_.has_value();
  }

  // The answer; a rejection "<sin respuesta>" if none came for a long while.
  Contestacion esperar() const {
    std::unique_lock cerrojo(mutex_);
    if (!aviso_.wait_for(cerrojo, 120s, [&] { return contestacion_.has_value(); })) {
      return rechazada("<sin respuesta>");
    }
    return *contestacion_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable aviso_;
  std::optional<Contestacion> contestacion_;
  std::function<void(Contestacion&)> al_responder_;
};

// Records every event it is given. With its door shut, `emitir` waits until
// it is opened again: a run that reports progress cannot end meanwhile.
class EmisorGrabador : public EmisorDeEventos {
 public:
  Resultado<void> emitir(std::string_view nombre, std::string carga_json) override {
    std::unique_lock cerrojo(mutex_);
    puerta_.wait(cerrojo, [&] { return abierta_; });
    eventos_.emplace_back(std::string(nombre), std::move(carga_json));
    return {};
  }
  void cerrar() {
    std::lock_guard cerrojo(mutex_);
    abierta_ = false;
  }
  void abrir() {
    std::lock_guard cerrojo(mutex_);
    abierta_ = true;
    puerta_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> eventos() const {
    std::lock_guard cerrojo(mutex_);
    return eventos_;
  }
  std::size_t cuantos() const {
    std::lock_guard cerrojo(mutex_);
    return eventos_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable puerta_;
  bool abierta_ = true;
  std::vector<std::pair<std::string, std::string>> eventos_;
};

class VentanaFalsa : public plataforma::Ventana {
 public:
  void minimizar() override { ++minimizada; }
  void desminimizar() override {}
  void mostrar() override {}
  void enfocar() override {}
  std::atomic<int> minimizada{0};
};

// An application whose only window is "principal" (or none).
class AplicacionFalsa : public plataforma::Aplicacion {
 public:
  std::shared_ptr<plataforma::Ventana> ventana(std::string_view etiqueta) override {
    return etiqueta == "principal" ? principal : nullptr;
  }
  std::shared_ptr<VentanaFalsa> principal = std::make_shared<VentanaFalsa>();
};

// Where the host serves the catalogue: "/descargas/escritorio/catalogo.json".
inline const std::string ruta_catalogo = ruta_publicada(fichero_catalogo);

// The request path of a game's version document.
inline std::string ruta_version(std::string_view id) {
  return "/descargas/escritorio/juegos/" + std::string(id) + "/version.json";
}
inline std::string ruta_indice(std::string_view id, std::uint64_t codigo) {
  return "/descargas/escritorio/juegos/" + std::string(id) + "/indices/" + std::to_string(codigo) + ".json";
}

// A catalogue game with this platform's version document at ruta_version(id).
inline Juego juego_publicado(std::string id, std::vector<std::string> argumentos = {}, std::string mundo = "") {
  Juego j{.id = id, .nombre = "Juego " + id, .mundo = std::move(mundo), .argumentos = std::move(argumentos)};
  j.plataformas[std::string(plataforma::nombre_plataforma)] = "juegos/" + id + "/version.json";
  return j;
}

// What a published build says beyond its files.
struct Detalles {
  std::uint64_t minimo = 1;
  std::string contenido;
  std::string notas;
};

// The dispatcher with everything around it: a games root in a temporary
// folder (TOVIRA_RAIZ, not created), a host with the catalogue, version
// documents, file indexes and the object store, a client, short download
// waits, an event recorder and a fake window. The game's documents folder is
// documentos() (TOVIRA_DOCUMENTOS, not created). The client's time-outs are
// long: no test waits for one, and an answer held at one of the host's gates
// must not be cut on a slow machine.
class Lanzador {
 public:
  Lanzador() {
    ::setenv("TOVIRA_RAIZ", raiz().c_str(), 1);
    ::setenv("TOVIRA_DOCUMENTOS", documentos().c_str(), 1);
    auto cliente = crear_cliente_http({.espera_conexion = 60s, .espera_lectura = 60s});
    est_ = std::unique_ptr<Estado>(new Estado{*url::Url::analizar(servidor_->direccion(ruta_catalogo)),
                                              *url::Url::analizar(servidor_->direccion("/api/addons")), *cliente});
    mando_ = std::unique_ptr<Mando>(
        new Mando{*est_, EnlaceConVentana{emisor_, aplicacion_}, OpcionesDescarga{.espera_entre_intentos = 10ms},
                  OpcionesAddon{.espera = 10ms}});
  }
  ~Lanzador() {
    emisor_->abrir();
    mando_.reset();  // waits for the running commands first
  }

  fs::path raiz() const { return carpeta_.ruta() / "juegos"; }
  fs::path documentos() const { return carpeta_.ruta() / "documentos"; }
  const fs::path& temporal() const { return carpeta_.ruta(); }
  ServidorPrueba& servidor() { return *servidor_; }
  // Stops the host: every later fetch fails with "sin conexión con 127.0.0.1: ...".
  void apagar_servidor() { servidor_.reset(); }
  Estado& est() { return *est_; }
  Mando& mando() { return *mando_; }
  EmisorGrabador& emisor() { return *emisor_; }
  AplicacionFalsa& aplicacion() { return *aplicacion_; }

  void poner_catalogo(std::vector<Juego> juegos, std::string nombre = "Tovira") {
    const Catalogo c{.formato = "rirozurozaz.catalogo/1", .nombre = std::move(nombre), .juegos = std::move(juegos)};
    servidor_->poner_cuerpo(ruta_catalogo, escribir_compacto(c), "application/json");
  }

  // A file of a build, its content put in the object store.
  Fichero fichero(std::string ruta, std::string_view contenido) { return almacen_.fichero(std::move(ruta), contenido); }

  // The index of build `codigo` of game `id`; its executable is its first file.
  static Indice indice(std::string id, std::uint64_t codigo, std::vector<Fichero> ficheros,
                       std::string contenido = "") {
    Indice i{.formato = "rirozurozaz.indice/1",
             .juego = std::move(id),
             .plataforma = std::string(plataforma::nombre_plataforma),
             .codigo = codigo,
             .contenido = std::move(contenido),
             .ejecutable = ficheros.front().ruta,
             .ficheros = std::move(ficheros)};
    for (const Fichero& f : i.ficheros) i.bytes += f.bytes;
    return i;
  }

  // Publishes `indice` as the current build of its game: the version
  // document and the index (the objects are put by `fichero`).
  void publicar(const Indice& i, const Detalles& d = {}) {
    const VersionPublicada v{.formato = "rirozurozaz.version-escritorio/1",
                             .juego = i.juego,
                             .plataforma = i.plataforma,
                             .codigo = i.codigo,
                             .version = "1." + std::to_string(i.codigo),
                             .minimo = d.minimo,
                             .indice = "indices/" + std::to_string(i.codigo) + ".json",
                             .bytes = i.bytes,
                             .ficheros = i.ficheros.size(),
                             .ejecutable = i.ejecutable,
                             .contenido = d.contenido,
                             .notas = d.notas};
    servidor_->poner_cuerpo(ruta_version(i.juego), escribir_compacto(v), "application/json");
    servidor_->poner_cuerpo(ruta_indice(i.juego, i.codigo), escribir_compacto(i), "application/json");
  }

  // Puts build `i` on disk as the installed version, as an install leaves it
  // (v<codigo> with every file, "instalado.json"), with the given contents.
  fs::path instalar_en_disco(const Indice& i, const std::vector<std::string>& contenidos) {
    const fs::path version = raiz() / i.juego / ("v" + std::to_string(i.codigo));
    for (std::size_t n = 0; n < i.ficheros.size(); ++n) escribir(version / i.ficheros[n].ruta, contenidos.at(n));
    const Instalado registro{.codigo = i.codigo, .carpeta = "v" + std::to_string(i.codigo), .indice = i};
    escribir(raiz() / i.juego / "instalado.json", escribir_bonito(registro));
    return version;
  }

  // Dispatches a call; the answer arrives in the returned recorder, which
  // also notes the guard's free permits and the events at that moment.
  std::shared_ptr<Grabadora> lanzar(std::string_view nombre, std::string_view argumentos, bool* conocida = nullptr) {
    Estado* est = est_.get();
    EmisorGrabador* emisor = emisor_.get();
    auto g = Grabadora::nueva([est, emisor](Contestacion& c) {
      c.libres_al_responder = est->cerrojo.libres();
      c.eventos_al_responder = emisor->cuantos();
    });
    const bool si = despachar_orden(*mando_, nombre, argumentos, g->respuesta());
    if (conocida != nullptr) *conocida = si;
    return g;
  }

  // Dispatches a call and waits for its answer.
  Contestacion llamar(std::string_view nombre, std::string_view argumentos = "{}") {
    return lanzar(nombre, argumentos)->esperar();
  }

 private:
  CarpetaTemporal carpeta_;
  std::unique_ptr<ServidorPrueba> servidor_ = std::make_unique<ServidorPrueba>();
  AlmacenDePrueba almacen_{*servidor_, carpeta_.ruta() / "almacen"};
  std::shared_ptr<EmisorGrabador> emisor_ = std::make_shared<EmisorGrabador>();
  std::shared_ptr<AplicacionFalsa> aplicacion_ = std::make_shared<AplicacionFalsa>();
  std::unique_ptr<Estado> est_;
  std::unique_ptr<Mando> mando_;
};

}  // namespace tovira::prueba
