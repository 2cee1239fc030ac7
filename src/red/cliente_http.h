// src/red: the network every module shares: the HTTP client, the one fetch of
// a body into memory, the document fetch and the texts of a failed fetch. It
// uses src/comun, src/url, src/documentos, src/plataforma and libcurl.
//
// The launcher's one HTTP client, on libcurl, and the GET request that every
// fetch of the launcher (documents, game objects, add-on files) is built from.
//
// The client is made once per run and shared by every thread: copies are
// cheap and all use the same state. What is shared between threads: the DNS
// cache and the TLS sessions (a curl share handle with locks), so a second
// connection to the same host skips the full handshake. What is not: open
// connections. libcurl does not support one connection cache used by several
// threads at once, so each connection belongs to one easy handle (a blocking
// fetch) or to one multi handle (a download run) at a time. Easy handles of
// finished requests go back to a small pool in the client with their idle
// connections, so later fetches reuse them on whatever thread takes them.
//
// Settings of every request: User-Agent "RirozuRozaz/{version}" with the
// launcher's version (comun/version_producto.h), "Accept: */*",
// connect time-out 15 s, read time-out 30 s (nothing received for that long,
// counted from the start of the request until the answer's head and then
// between two pieces of the body; a slow but steady transfer never ends by
// time), no overall limit, at most 10 redirections in a row, http and https
// only, never from https down to plain http (the target of every redirection
// is read by our URL rules before it is followed: one that does not parse
// leaves the redirection as the final answer), proxies from the environment
// (http_proxy, https_proxy, HTTPS_PROXY, no_proxy; libcurl ignores an
// upper-case HTTP_PROXY),
// HTTP/1.1, no transfer coding but chunked (no TE is sent, so an answer
// whose Transfer-Encoding names gzip or any other coding is refused at its
// head, before a byte of its body is decoded; Content-Encoding is never
// asked for either, so a body in one arrives as it was sent),
// server certificates verified against the system trust store,
// which SSL_CERT_FILE and SSL_CERT_DIR replace (file and folder separately),
// as OpenSSL's own tools do. A user name and password written in an address
// are sent as basic authorisation and never appear in any text.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "comun/resultado.h"
#include "url/url.h"

namespace tovira {

namespace red::detalle {
struct NucleoCliente;
struct EstadoPeticion;
}  // namespace red::detalle

// Time limits of a client. The product uses the defaults; tests shorten them.
struct OpcionesCliente {
  // Gives up establishing a connection (TCP and TLS handshake) after this.
  std::chrono::milliseconds espera_conexion = std::chrono::seconds(15);
  // Fails a request when nothing arrives for this long (see above).
  std::chrono::milliseconds espera_lectura = std::chrono::seconds(30);
};

// The shared HTTP client. Thread safe; copies share one state, which lives
// until the last copy and the last request made on it are gone.
class Cliente {
 public:
  const OpcionesCliente& opciones() const;

 private:
  friend class PeticionHttp;
  friend Resultado<Cliente> crear_cliente_http(const OpcionesCliente&);
  explicit Cliente(std::shared_ptr<red::detalle::NucleoCliente> nucleo);
  std::shared_ptr<red::detalle::NucleoCliente> nucleo_;
};

// The client with the product's settings. Reads SSL_CERT_FILE and
// SSL_CERT_DIR once, here. Fails with "cliente http: {}" and libcurl's own
// description of what went wrong (no TLS support, out of memory...).
Resultado<Cliente> crear_cliente_http();
// The same with other time limits.
Resultado<Cliente> crear_cliente_http(const OpcionesCliente& opciones);

// Where a request failed.
enum class Etapa {
  // No answer: the address was refused, or name resolution, connection, TLS
  // handshake, a time-out before the head or the redirections failed.
  sin_respuesta,
  // The head of the final answer had arrived; its body failed (cut short,
  // read time-out between two pieces).
  cuerpo,
  // The caller's receiver asked to stop.
  detenida,
};

struct FalloDeEnvio {
  Etapa etapa;
  // The client's one-line description, by where the request failed:
  //  - "builder error for url ({})": the address was refused before anything
  //    was sent (`preparar`), or a redirection leads to a scheme other than
  //    http or https (its target named);
  //  - "error following redirect for url ({})": more than 10 redirections in
  //    a row, or one from https to plain http (its target named);
  //  - "error sending request for url ({})": any other failure before the
  //    final head: name resolution, connection, TLS, time-out, a host that
  //    libcurl does not take, a reply that is not HTTP or whose status line
  //    does not parse;
  //  - "error reading response body for url ({})": the body failed;
  //  - "unrequested transfer coding {coding} for url ({})" (Etapa::cuerpo):
  //    the head named a transfer coding other than chunked; the status is
  //    that head's, and no byte of its body was read.
  // The address is the one being requested when it failed (after
  // redirections the last one), without user name and password.
  std::string descripcion;
};

// What a receiver tells the transfer after the head or a piece of the body.
enum class Seguir { si, no };

// The head of the final answer, as far as its receivers need it.
struct CabezaDeRespuesta {
  long codigo_de_estado = 0;
  // The body's length as the head announces it (Content-Length); nothing
  // when it announces none (chunked, or a body that ends with the
  // connection).
  std::optional<std::uint64_t> largo_anunciado;
};

// One GET of one address with the client's settings: a libcurl easy handle
// (RAII), either sent here on the calling thread (`enviar`) or attached by the
// caller to a curl multi handle (`manejador`, then `terminar`).
//
// The read time-out counts from the moment the request is prepared (and
// again from the start of `enviar`), so in a multi loop prepare it right
// before attaching it. There the time-out is checked only inside
// curl_multi_perform: poll with at most 1 s between calls.
class PeticionHttp {
 public:
  // Prepares the GET. The address goes to libcurl without user name and
  // password; those, when present, go as basic authorisation (decoded from
  // their percent escapes). Fails with "builder error for url ({})" (the
  // address without credentials) when the address is not http or https or
  // has no host, or when no easy handle can be made.
  static Resultado<PeticionHttp> preparar(const Cliente& cliente, const url::Url& direccion);

  PeticionHttp(PeticionHttp&&) noexcept;
  PeticionHttp& operator=(PeticionHttp&&) noexcept;
  ~PeticionHttp();

  // Appends one request header, "nombre: valor" ("Range", "bytes=400-").
  // Only before the request is sent or attached to a multi handle.
  void anadir_cabecera(std::string_view nombre, std::string_view valor);

  // Sees the head of the final answer once it has arrived, before any piece
  // of its body, empty bodies included (never the heads of redirections that
  // are followed, nor one refused for its transfer coding, nor a redirection
  // whose target does not parse). Returning Seguir::no stops the transfer
  // there, with Etapa::detenida: not a byte of the body is read.
  using ReceptorDeCabeza = std::function<Seguir(const CabezaDeRespuesta& cabeza)>;
  void al_ver_cabeza(ReceptorDeCabeza receptor);

  // Receives each piece of the final answer's body, in order (never the
  // bodies of redirections that are followed). `codigo_de_estado()` is
  // already known there. Returning Seguir::no stops the transfer, which then
  // ends with Etapa::detenida. Without a receiver the body is dropped.
  using Receptor = std::function<Seguir(std::string_view trozo)>;
  void al_recibir(Receptor receptor);

  // Sends the request and waits for the whole transfer. Nothing when it
  // ended well (whatever the status), or where and why it failed.
  [[nodiscard]] std::optional<FalloDeEnvio> enviar();

  // The easy handle, for curl_multi_add_handle. The caller may use
  // CURLOPT_PRIVATE and read CURLINFO_*, but must not change the options this
  // class sets, and must remove the handle from the multi handle before
  // calling `terminar` or destroying the request.
  CURL* manejador() const;
  // Holds the body back (curl_easy_pause with CURLPAUSE_RECV) or lets it
  // flow again (CURLPAUSE_CONT), for a receiver that is ahead of its disk.
  // While held back the read time-out does not count; it starts afresh on
  // `reanudar`. Use these rather than curl_easy_pause on `manejador()`, which
  // would let the time-out end a transfer that only the caller holds back.
  // Give libcurl's result.
  [[nodiscard]] CURLcode pausar();
  [[nodiscard]] CURLcode reanudar();

  // Interprets the result that the multi handle gave for this transfer
  // (CURLMSG_DONE): nothing when it ended well, else where and why it failed.
  [[nodiscard]] std::optional<FalloDeEnvio> terminar(CURLcode resultado) const;

  // True once the head of the final answer (not a redirection, not 1xx) has
  // arrived.
  bool cabeza_recibida() const;
  // Status code of the last answer's head; 0 before any. A redirection
  // whose target does not parse is not followed: the transfer ends well
  // with its status and without its body.
  long codigo_de_estado() const;

 private:
  explicit PeticionHttp(std::unique_ptr<red::detalle::EstadoPeticion> estado);
  std::unique_ptr<red::detalle::EstadoPeticion> estado_;
};

}  // namespace tovira
