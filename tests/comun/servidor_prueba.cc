#include "comun/ficheros_prueba.h"
#include "comun/servidor_prueba.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "comun/autoridad_prueba.h"

#if defined(__SANITIZE_THREAD__)
// The host library is not built for ThreadSanitizer: the first requests of a
// run initialise its function-local statics on the fast path, without a call
// ThreadSanitizer can see, so its string compares there look like races. Only
// the library's own calls of intercepted functions are left out; handlers and
// everything they touch are still checked.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif

namespace tovira::prueba {

namespace {

// Threads of the host: each open connection holds one while it lives, and
// clients keep idle connections open for reuse.
constexpr std::size_t numero_de_hilos = 32;

// Four-iterator std::equal gives false on different lengths; only ASCII A to Z is folded, so
// "content-TYPE" matches "Content-Type" without any locale.
bool mismo_nombre(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto minuscula = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return minuscula(x) == minuscula(y);
  });
}

// With no '?' the find gives npos and the whole target is kept: "/x?c=1" gives "/x", "/x" stays
// "/x".
std::string_view sin_consulta(std::string_view ruta) { return ruta.substr(0, ruta.find('?')); }

// An empty text counts as not numeric, so callers test emptiness on their own.
bool solo_digitos(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One satisfiable or unsatisfiable byte range of a "Range" header.
struct Tramo {
  // The default is unsatisfiable, which `atender` turns into 416.
  bool satisfacible = false;
  std::size_t inicio = 0, fin = 0;  // both included
};

// Nothing when the header asks for no single byte range we understand (then
// it is ignored, as HTTP allows).
std::optional<Tramo> leer_rango(std::string_view valor, std::size_t total) {
  // Anything but the "bytes=" unit leaves the header ignored and the whole content served with
  // 200.
  if (!valor.starts_with("bytes=")) return std::nullopt;
  valor.remove_prefix(6);
  const auto guion = valor.find('-');
  // A comma means several ranges, which are ignored rather than served as multipart.
  if (guion == std::string_view::npos || valor.find(',') != std::string_view::npos) return std::nullopt;
  const std::string_view a = valor.substr(0, guion), b = valor.substr(guion + 1);
  if ((!a.empty() && !solo_digitos(a)) || (!b.empty() && !solo_digitos(b)) || (a.empty() && b.empty())) {
    return std::nullopt;
  }
  // Suffix form: with total 10, "-3" gives 7..9 and "-20" is clamped to 0..9; "-0", or any suffix
  // of empty content, is unsatisfiable.
  if (a.empty()) {  // the last n bytes
    const std::size_t n = std::stoull(std::string(b));
    if (n == 0 || total == 0) return Tramo{};
    return Tramo{true, total - std::min(n, total), total - 1};
  }
  const std::size_t inicio = std::stoull(std::string(a));
  // An end past the content is clamped: with total 10, "2-50" gives 2..9 and "2-" gives 2..9; an
  // end before the start ("5-2") drops the header.
  std::size_t fin = total == 0 ? 0 : total - 1;
  if (!b.empty()) {
    const std::size_t pedido = std::stoull(std::string(b));
    if (pedido < inicio) return std::nullopt;
    fin = std::min(fin, pedido);
  }
  // A start at or past the end ("10-" with total 10, or any start on empty content) is
  // unsatisfiable.
  if (inicio >= total) return Tramo{};
  return Tramo{true, inicio, fin};
}

}  // namespace

// The empty body overrides the path's content, and the non-zero status makes `atender` send it as
// it is, skipping Range.
Respuesta redireccion(std::string destino, int estado) {
  Respuesta r;
  r.estado = estado;
  r.cuerpo = "";
  r.cabeceras.emplace_back("Location", std::move(destino));
  return r;
}

// The first match in arrival order wins; an absent header and an empty value both give "".
std::string Solicitud::cabecera(std::string_view nombre) const {
  for (const auto& [n, v] : cabeceras) {
    if (mismo_nombre(n, nombre)) return v;
  }
  return "";
}

std::size_t Solicitud::cuantas(std::string_view nombre) const {
  return static_cast<std::size_t>(
      std::count_if(cabeceras.begin(), cabeceras.end(), [&](const auto& c) { return mismo_nombre(c.first, nombre); }));
}

// Everything after `cerrojo` is read and written only under it; `terminado` is atomic instead,
// since the listener thread sets it while the constructor polls it.
struct ServidorPrueba::Estado {
  bool tls = false;
  std::unique_ptr<httplib::Server> servidor;
  std::thread hilo;
  int puerto = 0;
  std::atomic<bool> terminado{false};

  mutable std::mutex cerrojo;
  std::condition_variable despertar;           // stop, or a gate opens
  mutable std::condition_variable anotada;     // a request was logged
  // Set once by the destructor and never cleared; every wait below checks it.
  bool parando = false;
  std::set<std::string, std::less<>> abiertas;  // gates
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> cuerpos;  // body, type
  std::vector<std::pair<std::string, std::filesystem::path>> carpetas;              // prefix, folder
  std::map<std::string, std::deque<Respuesta>, std::less<>> colas;
  std::map<std::string, Respuesta, std::less<>> fijas;
  std::vector<Solicitud> registro;

  // Sleeps; false when the host is stopping.
  bool esperar(std::chrono::milliseconds duracion) {
    std::unique_lock<std::mutex> l(cerrojo);
    return !despertar.wait_for(l, duracion, [&] { return parando; });
  }

  // Waits until the gate is open; false when the host is stopping first.
  bool esperar_compuerta(const std::string& compuerta) {
    std::unique_lock<std::mutex> l(cerrojo);
    // Gates only ever open, so a handler that arrives after `abrir` passes at once.
    despertar.wait(l, [&] { return parando || abiertas.contains(compuerta); });
    return !parando;
  }

  // Waits until `cuantas` logged requests pass `filtro`; false after `plazo`.
  template <typename Filtro>
  bool esperar_anotadas(std::size_t cuantas, std::chrono::seconds plazo, Filtro filtro) const {
    std::unique_lock<std::mutex> l(cerrojo);
    // The whole log is recounted on each wake-up, so a filter that matches earlier entries counts
    // them too.
    return anotada.wait_for(l, plazo, [&] {
      return static_cast<std::size_t>(std::count_if(registro.begin(), registro.end(), filtro)) >= cuantas;
    });
  }

  // Called before the request is answered, so a test waiting on the log sees it even while its
  // answer is still held.
  void anotar(const httplib::Request& req) {
    Solicitud s;
    s.metodo = req.method;
    s.ruta = req.target;
    s.puerto_cliente = req.remote_port;
    for (const auto& [n, v] : req.headers) {
      // The library's own notes about the socket are not headers.
      if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
      s.cabeceras.emplace_back(n, v);
    }
    {
      std::lock_guard<std::mutex> l(cerrojo);
      registro.push_back(std::move(s));
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    anotada.notify_all();
  }

  // The behaviour of this request and the content of its path.
  std::pair<Respuesta, std::optional<std::pair<std::string, std::string>>> elegir(const std::string& ruta) {
    // A queued behaviour is consumed here even when the path has no content; a fixed one applies
    // only when the queue is empty or absent.
    Respuesta r;
    std::vector<std::pair<std::string, std::filesystem::path>> donde;
    {
      std::lock_guard<std::mutex> l(cerrojo);
      if (auto c = colas.find(ruta); c != colas.end() && !c->second.empty()) {
        r = std::move(c->second.front());
        c->second.pop_front();
      } else if (auto f = fijas.find(ruta); f != fijas.end()) {
        r = f->second;
      }
      // A fixed body wins over any served folder.
      if (auto c = cuerpos.find(ruta); c != cuerpos.end()) return {std::move(r), c->second};
      // The folder list is copied so the files are read without holding the lock and other
      // requests are not blocked by disk reads.
      donde = carpetas;
    }
    for (const auto& [prefijo, carpeta] : donde) {
      if (!ruta.starts_with(prefijo)) continue;
      std::filesystem::path fichero = carpeta;
      std::istringstream partes(ruta.substr(prefijo.size()));
      bool valida = true;
      // Empty segments are skipped, so "/a//b" maps to a/b; a "." or ".." segment rejects only
      // this folder, and later folders are still tried in the order they were added.
      for (std::string parte; std::getline(partes, parte, '/');) {
        if (parte == "." || parte == "..") valida = false;
        if (!parte.empty()) fichero /= parte;
      }
      if (!valida) continue;
      if (auto bytes = leer_si_hay(fichero)) {
        return {std::move(r), std::pair<std::string, std::string>(std::move(*bytes), "application/octet-stream")};
      }
    }
    return {std::move(r), std::nullopt};
  }

  // Runs on a pool thread, one call per request, possibly many at once.
  void atender(const httplib::Request& req, httplib::Response& res) {
    anotar(req);
    // Ranges are this host's business: the library would otherwise cut every
    // answer to them. The request object itself is not const.
    const_cast<httplib::Request&>(req).ranges.clear();

    // Uses the decoded path without its query, so behaviours and content are keyed on that form.
    auto [r, contenido] = elegir(req.path);
    if (r.espera_antes.count() > 0 && !esperar(r.espera_antes)) {
      res.status = 503;
      return;
    }
    // With `parar_tras` set, the gate is waited for inside the body provider instead, after the
    // head is sent.
    if (!r.compuerta.empty() && !r.parar_tras && !esperar_compuerta(r.compuerta)) {
      res.status = 503;
      return;
    }

    std::string tipo = contenido ? contenido->second : "application/octet-stream";
    // An explicit `cuerpo` replaces the content; with neither, the body is empty.
    std::string todo = r.cuerpo ? *r.cuerpo : contenido ? std::move(contenido->first) : "";
    // Inversion happens before any Range slice, so offsets refer to the whole content and a 206
    // simply leaves out those outside its slice.
    for (std::size_t i : r.danar) {
      if (i < todo.size()) todo[i] = static_cast<char>(~todo[i]);
    }

    // Shared because the provider lambdas outlive this call and the library may copy them.
    auto enviado = std::make_shared<std::string>();
    // A forced status sends the whole body and skips the Range logic.
    if (r.estado != 0) {
      res.status = r.estado;
      *enviado = std::move(todo);
    } else if (!r.cuerpo && !contenido) {
      res.status = 404;
    } else {
      res.status = 200;
      std::optional<Tramo> tramo;
      // With total 10 and "Range: bytes=2-5", the slice is 4 bytes and Content-Range reads "bytes
      // 2-5/10".
      if (r.rango == Rango::atender && req.has_header("Range")) tramo = leer_rango(req.get_header_value("Range"), todo.size());
      if (tramo && !tramo->satisfacible) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(todo.size()));
      } else if (tramo) {
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(tramo->inicio) + "-" + std::to_string(tramo->fin) +
                                            "/" + std::to_string(todo.size()));
        *enviado = todo.substr(tramo->inicio, tramo->fin - tramo->inicio + 1);
      } else {
        *enviado = std::move(todo);
      }
    }
    for (const auto& [n, v] : r.cabeceras) res.set_header(n, v);
    // Nothing to send: no provider, so only status and headers go out.
    if (enviado->empty()) return;

    const std::size_t total = enviado->size();
    // With 1000 bytes and `cortar_tras` 300, the head still announces 1000 but only 300 are
    // written; a cut past the end changes nothing.
    const std::size_t fin = r.cortar_tras ? std::min(*r.cortar_tras, total) : total;
    if (r.sin_largo) {
      // Pieces of at most 64 KiB; `done` marks the last chunk, and the cut, stall and pacing
      // fields are not used here.
      res.set_chunked_content_provider(tipo, [enviado, total](std::size_t desde, httplib::DataSink& sumidero) {
        const std::size_t n = std::min<std::size_t>(total - desde, 65536);
        if (n > 0 && !sumidero.write(enviado->data() + desde, n)) return false;
        if (desde + n >= total) sumidero.done();
        return true;
      });
      return;
    }
    res.set_content_provider(
        total, tipo,
        [this, enviado, fin, total, parar = r.parar_tras, parada = r.parada, compuerta = r.compuerta,
         trozo = r.trozo, pausa = r.pausa,
         parado = false](std::size_t desde, std::size_t, httplib::DataSink& sumidero) mutable {
          // The library may call again with a later `desde`; `parado` is kept in the mutable
          // lambda so the stall happens once per answer.
          std::size_t pos = desde;
          bool primero = true;
          while (pos < fin) {
            if (parar && pos == *parar && !parado) {
              parado = true;
              if (!compuerta.empty() && !esperar_compuerta(compuerta)) return false;
              if (!esperar(parada)) return false;
            }
            std::size_t n = fin - pos;
            if (trozo > 0) n = std::min(n, trozo);
            // Keeps a piece from running past the stall point, so the stall happens at exactly
            // `parar_tras` bytes.
            if (parar && !parado && pos < *parar) n = std::min(n, *parar - pos);
            // The pause goes between pieces only, never before the first piece of a call.
            if (trozo > 0 && !primero && pausa.count() > 0 && !esperar(pausa)) return false;
            if (!sumidero.write(enviado->data() + pos, n)) return false;
            pos += n;
            primero = false;
          }
          // Returning false closes the connection: that is the cut.
          return pos >= total;
        });
  }

  // Throws when the server cannot be built, bound or started; the listener thread is joined before
  // that last throw.
  void arrancar(const AutoridadPrueba* autoridad) {
    // A client that closes early must not kill the test with SIGPIPE.
    static std::once_flag sin_sigpipe;
    // SIGPIPE is ignored process-wide, once, even when several hosts are created.
    std::call_once(sin_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    tls = autoridad != nullptr;
    if (tls) {
      servidor = std::make_unique<httplib::SSLServer>(autoridad->certificado(), autoridad->clave());
    } else {
      servidor = std::make_unique<httplib::Server>();
    }
    if (!servidor->is_valid()) throw std::runtime_error("servidor de prueba: no se puede preparar");
    // Sets the worker pool to `numero_de_hilos`.
    servidor->new_task_queue = [] { return new httplib::ThreadPool(numero_de_hilos); };
    // Short keep-alive, so stopping never waits long for an idle connection.
    servidor->set_keep_alive_timeout(1);
    servidor->set_write_timeout(30);
    servidor->set_tcp_nodelay(true);
    servidor->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { atender(req, res); });
    // Binding before the thread starts lets `puerto` be known as soon as the constructor returns.
    puerto = servidor->bind_to_any_port("127.0.0.1");
    if (puerto <= 0) throw std::runtime_error("servidor de prueba: no hay puerto libre en 127.0.0.1");
    hilo = std::thread([this] {
      servidor->listen_after_bind();
      terminado = true;
    });
    // stop() only works once the accept loop runs.
    while (!servidor->is_running() && !terminado) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop ended without ever running, so the thread is joined here rather than left joinable.
    if (terminado) {
      hilo.join();
      throw std::runtime_error("servidor de prueba: no escucha");
    }
    esperar_primera_respuesta();
  }

  // The accept loop starts its threads only after it says it runs, and a
  // loaded machine can take a while for that; the time-outs under test must
  // not count it. A line that is no request (and no TLS handshake) gets an
  // answer or a close from a worker, without reaching the handlers.
  void esperar_primera_respuesta() const {
    // Raw socket so the probe does not go through an HTTP client and is never logged.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error("servidor de prueba: socket");
    timeval espera{30, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(puerto));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char respuesta[64];
    // Any reply or an orderly close (recv returning 0) proves a worker took the connection; a
    // 30-second receive timeout gives -1 and the constructor throws.
    const bool bien = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                      ::send(s, "X\r\n\r\n", 5, MSG_NOSIGNAL) == 5 && ::recv(s, respuesta, sizeof respuesta, 0) >= 0;
    ::close(s);
    if (!bien) throw std::runtime_error("servidor de prueba: no contesta");
  }
};

ServidorPrueba::ServidorPrueba() : estado_(std::make_unique<Estado>()) { estado_->arrancar(nullptr); }

ServidorPrueba::ServidorPrueba(const AutoridadPrueba& autoridad) : estado_(std::make_unique<Estado>()) {
  estado_->arrancar(&autoridad);
}

// `parando` is set and broadcast before `stop`, so handlers stalled or gated return 503 or cut
// their body and `stop` does not wait on them.
ServidorPrueba::~ServidorPrueba() {
  {
    std::lock_guard<std::mutex> l(estado_->cerrojo);
    estado_->parando = true;
  }
  estado_->despertar.notify_all();
  estado_->servidor->stop();
  estado_->hilo.join();
}

int ServidorPrueba::puerto() const { return estado_->puerto; }

// Always the loopback literal, matching the bind address and the test certificate's host.
std::string ServidorPrueba::direccion(std::string_view ruta) const {
  return std::string(estado_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(estado_->puerto) +
         std::string(ruta);
}

void ServidorPrueba::poner_cuerpo(std::string ruta, std::string cuerpo, std::string tipo) {
  std::lock_guard<std::mutex> l(estado_->cerrojo);
  estado_->cuerpos[std::move(ruta)] = {std::move(cuerpo), std::move(tipo)};
}

void ServidorPrueba::servir_carpeta(std::filesystem::path carpeta, std::string prefijo) {
  std::lock_guard<std::mutex> l(estado_->cerrojo);
  estado_->carpetas.emplace_back(std::move(prefijo), std::move(carpeta));
}

void ServidorPrueba::encolar(std::string ruta, Respuesta respuesta) {
  std::lock_guard<std::mutex> l(estado_->cerrojo);
  estado_->colas[std::move(ruta)].push_back(std::move(respuesta));
}

void ServidorPrueba::fijar(std::string ruta, Respuesta respuesta) {
  std::lock_guard<std::mutex> l(estado_->cerrojo);
  estado_->fijas[std::move(ruta)] = std::move(respuesta);
}

void ServidorPrueba::olvidar(std::string_view ruta) {
  std::lock_guard<std::mutex> l(estado_->cerrojo);
  // Fixed bodies and served folders stay, so the path falls back to its plain content.
  if (auto c = estado_->colas.find(ruta); c != estado_->colas.end()) estado_->colas.erase(c);
  if (auto f = estado_->fijas.find(ruta); f != estado_->fijas.end()) estado_->fijas.erase(f);
}

// With prefix "/r", 3 hops and "/fin": "/r0" to "/r1", "/r1" to "/r2", "/r2" to "/fin", and "/r0"
// is returned; 0 hops fixes nothing but still returns "/r0".
std::string ServidorPrueba::encadenar_redirecciones(std::string_view prefijo, int saltos, std::string_view destino) {
  for (int i = 0; i < saltos; ++i) {
    const std::string desde = std::string(prefijo) + std::to_string(i);
    const std::string hacia = i + 1 < saltos ? std::string(prefijo) + std::to_string(i + 1) : std::string(destino);
    fijar(desde, redireccion(hacia));
  }
  return std::string(prefijo) + "0";
}

// A copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<Solicitud> ServidorPrueba::solicitudes() const {
  std::lock_guard<std::mutex> l(estado_->cerrojo);
  return estado_->registro;
}

std::vector<Solicitud> ServidorPrueba::solicitudes(std::string_view ruta) const {
  std::vector<Solicitud> de_la_ruta;
  std::lock_guard<std::mutex> l(estado_->cerrojo);
  for (const Solicitud& s : estado_->registro) {
    // The logged target keeps its query, so it is stripped before comparing with the plain path.
    if (sin_consulta(s.ruta) == ruta) de_la_ruta.push_back(s);
  }
  return de_la_ruta;
}

void ServidorPrueba::borrar_registro() {
  std::lock_guard<std::mutex> l(estado_->cerrojo);
  estado_->registro.clear();
}

void ServidorPrueba::abrir(std::string_view compuerta) {
  {
    std::lock_guard<std::mutex> l(estado_->cerrojo);
    // Opening an already open gate changes nothing.
    estado_->abiertas.emplace(compuerta);
  }
  estado_->despertar.notify_all();
}

bool ServidorPrueba::esperar_solicitudes(std::size_t cuantas, std::chrono::seconds plazo) const {
  // Counts every logged request, including those logged before the call.
  return estado_->esperar_anotadas(cuantas, plazo, [](const Solicitud&) { return true; });
}

bool ServidorPrueba::esperar_solicitudes(std::string_view ruta, std::size_t cuantas,
                                         std::chrono::seconds plazo) const {
  return estado_->esperar_anotadas(cuantas, plazo, [&](const Solicitud& s) { return sin_consulta(s.ruta) == ruta; });
}

}  // namespace tovira::prueba
