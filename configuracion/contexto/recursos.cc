/*
 * Page files are found by binary search in sorted static tables and decoded from one Brotli stream
 * with an output buffer that doubles as needed. The hash lists are assembled by concatenation.
 */
#include "contexto/recursos.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace tovira::configuracion {
namespace {

// Lets the unique_ptr destroy the decoder on every return path.
struct LiberarDecodificador {
  void operator()(BrotliDecoderState* estado) const { BrotliDecoderDestroyInstance(estado); }
};

// lower_bound needs the table ascending by key. For example, looking up "/b" in ["/a","/c"] lands
// on "/c", whose key differs, so the result is null.
template <class T>
const T* buscar(std::span<const T> tabla, std::string_view clave) {
  auto it = std::lower_bound(tabla.begin(), tabla.end(), clave,
                             [](const T& entrada, std::string_view c) { return entrada.clave < c; });
  if (it == tabla.end() || it->clave != clave) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> descomprimir_brotli(std::span<const std::uint8_t> flujo) {
  std::unique_ptr<BrotliDecoderState, LiberarDecodificador> estado(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!estado) return std::nullopt;
  std::vector<std::uint8_t> salida;
  // Text files expand about four times; pictures and fonts are stored as they are.
  salida.resize(std::max<std::size_t>(flujo.size() * 4, 4096));
  std::size_t libre_entrada = flujo.size();
  const std::uint8_t* entrada = flujo.data();
  std::size_t escrito = 0;
  for (;;) {
    // The pointer and the free space are recomputed each round because the resize below may move
    // the buffer. The decoder keeps its own position between calls.
    std::size_t libre_salida = salida.size() - escrito;
    std::uint8_t* destino = salida.data() + escrito;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(estado.get(), &libre_entrada, &entrada,
                                                          &libre_salida, &destino, nullptr);
    // The decoder advances destino, so the distance from the buffer start is the total written so
    // far.
    escrito = static_cast<std::size_t>(destino - salida.data());
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (libre_entrada != 0) return std::nullopt;  // bytes after the end of the stream
      salida.resize(escrito);
      return salida;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // Doubling keeps the bytes already written, for example 4096 then 8192 then 16384.
      salida.resize(salida.size() * 2);
      continue;
    }
    // NEEDS_MORE_INPUT can only mean a truncated stream here, since all input was given at once.
    return std::nullopt;  // an error, or the stream ends early
  }
}

std::optional<std::vector<std::uint8_t>> RecursosDePagina::leer_fichero_de_pagina(
    std::string_view clave) const {
  const FicheroDePagina* fichero = buscar(tabla_de_ficheros_, clave);
  if (fichero == nullptr) return std::nullopt;
  // Nothing is cached, so each call decodes again.
  return descomprimir_brotli(fichero->flujo);
}

std::vector<HuellaDePolitica> RecursosDePagina::huellas_de_pagina(std::string_view clave) const {
  // Globals come first. An unknown key yields just the globals, and duplicates are not removed.
  std::vector<HuellaDePolitica> huellas(huellas_globales_.begin(), huellas_globales_.end());
  if (const HuellasDeDocumento* propias = buscar(huellas_por_pagina_, clave)) {
    huellas.insert(huellas.end(), propias->huellas.begin(), propias->huellas.end());
  }
  return huellas;
}

}  // namespace tovira::configuracion
