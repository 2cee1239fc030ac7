// The game catalogue: fetched from the catalogue address, checked, and kept
// for the rest of the run after the first good copy.
#pragma once

#include <string_view>

#include "comun/resultado.h"
#include "documentos/registros.h"
#include "lanzador/estado.h"

namespace tovira {

// A copy of the kept catalogue; the first call (and every call after a failed
// one) fetches `url_catalogo` and checks it, holding a fair lock across the
// fetch, so concurrent callers wait in order and then use the kept copy.
// A failure keeps nothing. Fails with the fetch's texts or those of
// `comprobar_catalogo`.
Resultado<Catalogo> cargar_catalogo(Estado& est);

// The first game of the catalogue whose id equals `id` byte for byte. Fails
// with the catalogue's texts, or texto_no_hay_juego(id).
Resultado<Juego> buscar_juego(Estado& est, std::string_view id);

}  // namespace tovira
