// The in-process web host of the tests: plain HTTP or HTTPS on 127.0.0.1 on a
// free port, started by the constructor and stopped by the destructor.
//
// Content. A path (without its query, percent escapes decoded) has content
// when a fixed body was put on it (`poner_cuerpo`) or when a served folder
// holds the file (`servir_carpeta`, read at each request). Content is answered
// with 200, or with 206 and "Content-Range" when the request carries one
// satisfiable "Range: bytes=a-", "bytes=a-b" or "bytes=-n" (416 when it starts
// past the end; several ranges are ignored; a Range header that does not
// parse at all is answered 416 by the library itself, unlogged). A path
// without content answers 404 with an empty body.
//
// Behaviours. A `Respuesta` changes how one request of a path is answered:
// its status, its body, extra headers, a stall before the head or in the
// middle of the body (for a time, or until the test opens a gate), a slow
// body, a cut connection, corrupt bytes, a Range that is ignored. `encolar` queues behaviours for the next requests of a path,
// one request each, in order; `fijar` sets the behaviour of every request once
// that queue is empty; without either the path answers its content.
//
//   prueba::ServidorPrueba servidor;
//   servidor.poner_cuerpo("/catalogo.json", R"({"formato":"x"})");
//   servidor.encolar("/catalogo.json", {.estado = 404});
//   servidor.encolar("/catalogo.json", {.estado = 404});       // then 200
//   servidor.fijar("/lento", {.cuerpo = "0123456789", .trozo = 1,
//                             .pausa = std::chrono::milliseconds(100)});
//   servidor.fijar("/cortado", {.cortar_tras = 300});           // of its content
//   servidor.encolar("/retenido", {.compuerta = "fase"});       // no head yet
//   ... servidor.esperar_solicitudes("/retenido", 1) ... servidor.abrir("fase");
//   auto d = servidor.direccion("/catalogo.json");  // "http://127.0.0.1:PORT/catalogo.json"
//   ... servidor.solicitudes("/catalogo.json")[0].cabecera("User-Agent") ...
//
// Every request is logged before it is answered (method, path with query,
// headers, the client's port). All member functions are thread safe and may be
// called while requests are being served. Stalls, pauses and gates end early
// when the host stops (a held head becomes a 503, a held body a cut), so the
// destructor never waits for them.
//
// Gates are how a test orders its events without guessing how fast a thread
// runs: an answer held at a gate cannot arrive before the test has seen what
// it waits for and opened it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovira::prueba {

class AutoridadPrueba;

enum class Rango {
  atender,  // a Range on content gets 206 (or 416)
  ignorar,  // the whole content with 200, whatever Range says
};

// How one request is answered. Every field has a neutral default, so a
// designated initializer names only what changes.
struct Respuesta {
  // The status; 0 keeps the natural one (200/206/416 with content, 404
  // without). Any other value is sent as it is, with the whole body, and
  // Range is not looked at.
  int estado = 0;
  // The body; nothing keeps the path's content (empty when it has none).
  std::optional<std::string> cuerpo = std::nullopt;
  // Extra headers of the answer ("Location", "Content-Type", ...).
  std::vector<std::pair<std::string, std::string>> cabeceras = {};
  // Stall this long before sending the head.
  std::chrono::milliseconds espera_antes = {};
  // Close the connection after sending this many bytes of the body; the head
  // announces the whole length.
  std::optional<std::size_t> cortar_tras = std::nullopt;
  // Stall for `parada` once this many bytes of the body are sent, then go on.
  std::optional<std::size_t> parar_tras = std::nullopt;
  std::chrono::milliseconds parada = {};
  // Send the body in pieces of `trozo` bytes with `pausa` between two pieces.
  std::size_t trozo = 0;
  std::chrono::milliseconds pausa = {};
  Rango rango = Rango::atender;
  // Send the whole body chunked, its length never announced (the cutting,
  // stalling and pacing fields above do not apply).
  bool sin_largo = false;
  // Offsets, in the whole content, of bytes sent inverted (bitwise not); an
  // offset outside what is sent changes nothing.
  std::vector<std::size_t> danar = {};
  // Hold the answer until the gate of this name is open (see `abrir`): at
  // `parar_tras` bytes of the body when that is set (`parada` then follows),
  // else before the head. Empty: no gate.
  std::string compuerta = {};
};

// A redirection to `destino` (a path of this host or a whole address).
Respuesta redireccion(std::string destino, int estado = 302);

// One request as the host received it.
struct Solicitud {
  std::string metodo;
  std::string ruta;  // the request target: path and query as sent ("/x?c=1")
  std::vector<std::pair<std::string, std::string>> cabeceras;  // in byte order of the names
  int puerto_cliente = 0;  // the same port means the same connection

  // The first value of the header `nombre` (any letter case); "" when absent.
  std::string cabecera(std::string_view nombre) const;
  // How many headers named `nombre` (any letter case) it carries.
  std::size_t cuantas(std::string_view nombre) const;
};

class ServidorPrueba {
 public:
  // Plain HTTP.
  ServidorPrueba();
  // HTTPS with the server certificate of `autoridad` (for 127.0.0.1).
  explicit ServidorPrueba(const AutoridadPrueba& autoridad);
  ServidorPrueba(const ServidorPrueba&) = delete;
  ServidorPrueba& operator=(const ServidorPrueba&) = delete;
  ~ServidorPrueba();

  int puerto() const;
  // "http://127.0.0.1:PORT" (or https) followed by `ruta` (which starts with
  // "/" and may carry a query).
  std::string direccion(std::string_view ruta = "/") const;

  // A fixed body for the path `ruta` (replacing an earlier one).
  void poner_cuerpo(std::string ruta, std::string cuerpo, std::string tipo = "application/octet-stream");
  // Files of `carpeta` as content: the request path `prefijo` + "a/b" is the
  // file `carpeta`/a/b. `prefijo` starts and ends with "/". Paths with "." or
  // ".." segments are never served from the folder.
  void servir_carpeta(std::filesystem::path carpeta, std::string prefijo = "/");

  void encolar(std::string ruta, Respuesta respuesta);
  void fijar(std::string ruta, Respuesta respuesta);
  // Drops the queued and the fixed behaviour of `ruta`.
  void olvidar(std::string_view ruta);
  // Fixes a chain of `saltos` redirections: `prefijo` + "0" redirects to
  // `prefijo` + "1", and so on; the last one redirects to `destino`. Gives the
  // first path of the chain.
  std::string encadenar_redirecciones(std::string_view prefijo, int saltos, std::string_view destino);

  // Opens the gate `compuerta` for good: the answers held there go on and
  // later ones pass it at once. Every gate starts shut.
  void abrir(std::string_view compuerta);

  // Requests received so far, in order of arrival; or only those of one path
  // (compared without the query).
  std::vector<Solicitud> solicitudes() const;
  std::vector<Solicitud> solicitudes(std::string_view ruta) const;
  void borrar_registro();
  // Waits until the log holds at least `cuantas` requests (of any path, or of
  // `ruta` compared without the query). False when it still does not after
  // `plazo`, which only a broken build reaches.
  bool esperar_solicitudes(std::size_t cuantas, std::chrono::seconds plazo = std::chrono::seconds(60)) const;
  bool esperar_solicitudes(std::string_view ruta, std::size_t cuantas,
                           std::chrono::seconds plazo = std::chrono::seconds(60)) const;

 private:
  struct Estado;
  std::unique_ptr<Estado> estado_;
};

}  // namespace tovira::prueba
