/*
 * Checks at compile time that the platform name is never empty.
 */
#include "plataforma/plataforma.h"

namespace tovira::plataforma {

static_assert(!nombre_plataforma.empty());

}  // namespace tovira::plataforma
