// The one way the launcher fetches a JSON document (catalogue, version
// document, file index, add-on catalogues, world status, the update
// document): one GET that asks caches not to answer from storage, success
// only for a 2xx status, the whole body read as the wanted record. Blocking,
// on the calling thread; never retried; keeps nothing between calls.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "comun/resultado.h"
#include "documentos/json_lector.h"
#include "red/bajar_a_memoria.h"
#include "red/textos.h"
#include "url/url.h"

namespace tovira {

// The largest body a document may have: far above any real one, so that a
// server that never stops sending (or pads a document without end) cannot
// exhaust the memory. A file index lists every file of a build; the other
// documents are small.
inline constexpr std::size_t maximo_documento = std::size_t{16} << 20;
inline constexpr std::size_t maximo_indice = std::size_t{1} << 30;

// The text of a document fetch that failed (red/textos.h):
//  - texto_sin_conexion_con, "sin conexión con {}: {}": the address's host
//    as written, then the client's description of why no answer came (an
//    address refused, name resolution, connection, TLS, a time-out before
//    the head, too many redirections);
//  - texto_contesta, "{} contesta {}": the address's path ("/" when empty;
//    no query), then the status as a plain number, for any status outside
//    200..299 (the body is not read);
//  - texto_no_es_lo_esperado, "{} no es lo esperado: {}": the path, then
//    "pasa de {}" with `maximo` in MB or GB ("pasa de 16 MB") for a body
//    longer than `maximo` bytes, else the client's description of a body
//    that failed while arriving (cut short, read time-out).
std::string texto_de_documento(const url::Url& direccion, const FalloEnMemoria& fallo_en_memoria,
                               std::size_t maximo);

// The whole body of the document at `direccion`, up to `maximo` bytes, as it
// came. Fails with the texts of `texto_de_documento`.
Resultado<std::string> bajar_documento(const Cliente& cliente, const url::Url& direccion,
                                       std::size_t maximo = maximo_documento);

// The document at `direccion`, read as a `T` (a record of
// documentos/registros.h, or nlohmann::json for a free value) by the strict
// reading rules, from a body of at most `maximo` bytes. The address is sent
// as it is, query included. Fails with the texts of `bajar_documento`, or
// with "{} no es lo esperado: error decoding response body" (the path) when
// the body does not read as a `T` (empty body, not JSON, another shape, text
// after the value); the reader's own explanation is left out.
template <class T>
Resultado<T> bajar_json(const Cliente& cliente, const url::Url& direccion, std::size_t maximo = maximo_documento) {
  const std::string cuerpo = TOVIRA_INTENTAR(bajar_documento(cliente, direccion, maximo));
  auto valor = leer_de_bytes<T>(cuerpo);
  if (!valor) return fallo(texto_no_es_lo_esperado(direccion, "error decoding response body"));
  return std::move(*valor);
}

}  // namespace tovira
