// The one fetch of a whole body into memory, behind the document fetch, the
// add-on files and the updater's package: one GET, success only for a 2xx
// status, the body kept up to a limit. The head is shown to the caller before
// the body, so each caller decides on it (an announced length too large for
// it) and says what went wrong in its own words. A caller whose body does not
// belong in memory gives it a destination of its own. Blocking, on the calling
// thread; never retried.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "red/cliente_http.h"
#include "url/url.h"

namespace tovira {

// Whether the request asks caches not to answer from storage.
enum class Cache { sin_cache, permitida };

struct PedidoEnMemoria {
  // The longest body kept: reading stops once the body would pass it, or at
  // once when the head announces a longer one.
  std::size_t maximo = 0;
  Cache cache = Cache::sin_cache;
  // Sees the head of a 2xx answer before any byte of its body. Seguir::no
  // leaves the body unread (Tropiezo::rechazada). Empty: every head is taken.
  std::function<Seguir(const CabezaDeRespuesta& cabeza)> al_ver_cabeza;
  // Told of each piece once it is kept, with the head it belongs to.
  std::function<void(std::string_view trozo, const CabezaDeRespuesta& cabeza)> al_recibir;
  // Where the body goes instead of `cuerpo`, which then stays empty: each
  // piece in order, before `al_recibir` sees it, the limit counting them
  // alike. Seguir::no stops the transfer as Tropiezo::rechazada (the caller
  // keeps why).
  std::function<Seguir(std::string_view trozo)> destino;
};

struct RespuestaEnMemoria {
  CabezaDeRespuesta cabeza;
  std::string cuerpo;
};

// Where a fetch into memory failed, in the order the fetch looks at them.
enum class Tropiezo {
  sin_respuesta,  // no answer came (the address refused, connection, TLS, redirections...)
  estado,         // the final status is outside 200..299; its body is not read
  rechazada,      // `al_ver_cabeza` refused the head (nothing of the body is read), or `destino` a piece
  excedida,       // the body is (or is announced) longer than `maximo`; reading stopped there
  cuerpo,         // the body failed while arriving (cut short, read time-out)
};

struct FalloEnMemoria {
  Tropiezo tropiezo;
  // Tropiezo::estado: the status. Otherwise the last head's, 0 before any.
  long codigo_de_estado = 0;
  // The client's description of the failure (FalloDeEnvio::descripcion, or
  // the text of `preparar`); empty when the transfer itself ended well (a
  // status outside 2xx read to its end).
  std::string descripcion;
};

// The body at `direccion` (query included) with its head, or where the fetch
// failed. The body is sized at once by an announced length that fits the
// limit.
[[nodiscard]] std::expected<RespuestaEnMemoria, FalloEnMemoria> bajar_a_memoria(const Cliente& cliente, const url::Url& direccion,
                                                                  const PedidoEnMemoria& pedido);

}  // namespace tovira
