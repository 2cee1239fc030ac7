/*
 * Decodes through libpng's simplified API. It reads the header first, then asks for RGBA, sizes
 * the buffer from that format and reads the pixels into it, freeing libpng's state on every path.
 */
#include "contexto/icono.h"

#include <png.h>

#include <cstring>
#include <new>

#include "contexto/hilo_de_contexto.h"

namespace tovira::configuracion {

std::optional<ImagenRgba> leer_icono_png(std::span<const std::uint8_t> png) {
  png_image imagen;
  std::memset(&imagen, 0, sizeof imagen);
  imagen.version = PNG_IMAGE_VERSION;
  if (png.empty() || !png_image_begin_read_from_memory(&imagen, png.data(), png.size())) {
    png_image_free(&imagen);
    return std::nullopt;
  }
  // Set after the header read so that any source format is converted to 8-bit RGBA. PNG_IMAGE_SIZE
  // then gives width × height × 4, so 128×128 is 65536 bytes.
  imagen.format = PNG_FORMAT_RGBA;
  const std::size_t bytes = PNG_IMAGE_SIZE(imagen);
  ImagenRgba icono;
  icono.ancho = imagen.width;
  icono.alto = imagen.height;
  try {
    icono.pixeles.resize(bytes);
  } catch (const std::bad_alloc&) {
    // Only reached where operator new throws, that is, off the marked start-up thread.
    memoria_agotada(bytes);
  }
  // Stride 0: rows packed one after the other, the top row first.
  if (!png_image_finish_read(&imagen, nullptr, icono.pixeles.data(), 0, nullptr)) {
    png_image_free(&imagen);
    return std::nullopt;
  }
  png_image_free(&imagen);
  return icono;
}

}  // namespace tovira::configuracion
