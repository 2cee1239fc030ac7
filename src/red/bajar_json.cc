/*
 * Fetches documents through bajar_a_memoria with only a size limit, so caches are asked not to
 * answer. Each Tropiezo is turned into a message; `rechazada` shares the client's description with
 * `cuerpo`.
 */
#include "red/bajar_json.h"

namespace tovira {

namespace {

// "16 MB", "1 GB" (1 MB is 1,048,576 bytes); other sizes in bytes.
std::string tamano(std::size_t bytes) {
  constexpr std::size_t mb = std::size_t{1} << 20, gb = std::size_t{1} << 30;
  // Only exact multiples get a unit: 16 << 20 gives "16 MB", 1 << 30 gives "1 GB", and 1,500,000
  // stays in bytes.
  if (bytes >= gb && bytes % gb == 0) return std::to_string(bytes / gb) + " GB";
  if (bytes >= mb && bytes % mb == 0) return std::to_string(bytes / mb) + " MB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string texto_de_documento(const url::Url& direccion, const FalloEnMemoria& f, std::size_t maximo) {
  switch (f.tropiezo) {
    case Tropiezo::sin_respuesta:
      return texto_sin_conexion_con(direccion, f.descripcion);
    case Tropiezo::estado:
      return texto_contesta(direccion, f.codigo_de_estado);
    case Tropiezo::excedida:
      return texto_no_es_lo_esperado(direccion, "pasa de " + tamano(maximo));
    case Tropiezo::rechazada:
    case Tropiezo::cuerpo:
      break;
  }
  return texto_no_es_lo_esperado(direccion, f.descripcion);
}

Resultado<std::string> bajar_documento(const Cliente& cliente, const url::Url& direccion, std::size_t maximo) {
  auto respuesta = bajar_a_memoria(cliente, direccion, {.maximo = maximo});
  if (!respuesta) return fallo(texto_de_documento(direccion, respuesta.error(), maximo));
  return std::move(respuesta->cuerpo);
}

}  // namespace tovira
