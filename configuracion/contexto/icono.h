// The default window icon: the embedded 128×128 PNG, decoded to RGBA.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "contexto/contexto.h"

namespace tovira::configuracion {

// The program's icon as PNG bytes (generated from configuracion/icons/128x128.png).
std::span<const std::uint8_t> icono_png();

// Decodes a PNG into rows of R G B A bytes from the top row; nothing when the
// bytes are not a readable PNG (the window then keeps the system's icon).
// A failed pixel-buffer request ends the process through `memoria_agotada`.
std::optional<ImagenRgba> leer_icono_png(std::span<const std::uint8_t> png);

}  // namespace tovira::configuracion
