// The one way the launcher fetches a JSON document (catalogue, version
// document, file index, add-on catalogues, world status): one GET that asks
// caches not to answer from storage, success only for a 2xx status, the whole
// body read as the wanted record. Blocking, on the calling thread; never
// retried; keeps nothing between calls.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "comun/resultado.h"
#include "documentos/json_lector.h"
#include "red/cliente_http.h"
#include "url/url.h"

namespace tovira {

// The largest body a document may have: far above any real one, so that a
// server that never stops sending (or pads a document without end) cannot
// exhaust the memory. A file index lists every file of a build; the other
// documents are small.
inline constexpr std::size_t maximo_documento = std::size_t{16} << 20;
inline constexpr std::size_t maximo_indice = std::size_t{1} << 30;

// Appends "Cache-Control: no-cache" to the request's headers and gives the
// same request back.
PeticionHttp& pedir_sin_cache(PeticionHttp& peticion);

namespace detalle {

// The fetch up to the whole body in memory: the body of a 2xx answer, or
//  - "sin conexión con {}: {}": the address's host as written ("" when it has
//    none), then the client's description of why no answer came (an address
//    refused, name resolution, connection, TLS, a time-out before the head,
//    too many redirections);
//  - "{} contesta {}": the address's path ("/" when empty; no query), then the
//    status as a plain number, for any status outside 200..299 (the body is
//    not read);
//  - "{} no es lo esperado: {}": the path, then the client's description of a
//    body that failed while arriving (cut short, read time-out), or
//    "pasa de {}" with `maximo` in MB or GB ("pasa de 16 MB") for a body
//    longer than `maximo` bytes: reading stops there (or at once when the
//    head announces a longer one).
Resultado<std::string> bajar_cuerpo(const Cliente& cliente, const url::Url& direccion,
                                    std::size_t maximo = maximo_documento);

// "{} no es lo esperado: error decoding response body" with the path.
std::string no_es_lo_esperado(const url::Url& direccion);

}  // namespace detalle

// The document at `direccion`, read as a `T` (a record of indice/registros.h,
// or nlohmann::json for a free value) by the strict reading rules, from a
// body of at most `maximo` bytes. The address is sent as it is, query
// included. Fails with the texts of
// detalle::bajar_cuerpo, or with "{} no es lo esperado: error decoding
// response body" (the path) when the body does not read as a `T` (empty body,
// not JSON, another shape, text after the value); the reader's own
// explanation is left out.
template <class T>
Resultado<T> bajar_json(const Cliente& cliente, const url::Url& direccion, std::size_t maximo = maximo_documento) {
  const std::string cuerpo = TOVIRA_INTENTAR(detalle::bajar_cuerpo(cliente, direccion, maximo));
  auto valor = leer_de_bytes<T>(cuerpo);
  if (!valor) return fallo(detalle::no_es_lo_esperado(direccion));
  return std::move(*valor);
}

}  // namespace tovira
