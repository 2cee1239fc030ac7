// A game's published version document for this platform and its file index.
#pragma once

#include <cstdint>

#include "comun/resultado.h"
#include "documentos/registros.h"
#include "red/cliente_http.h"
#include "lanzador/estado.h"
#include "url/url.h"

namespace tovira {

struct VersionBajada {
  VersionPublicada version;
  // The document's resolved address, without the pair "c": the base of the
  // file index and of the object store for this build.
  url::Url direccion;
};

// `direccion` with the query pair "c" = `segundos` added, the fragment kept
// after it: "?" when there is no query, "&" after a non-empty one, nothing
// after an empty one. A pair "c" already there is left alone.
url::Url con_marca_de_tiempo(const url::Url& direccion, std::uint64_t segundos);

// Whole seconds since 1970 by the system clock; 0 before 1970.
std::uint64_t segundos_unix();

// Fetches and checks the game's version document for this platform, looked
// up in `plataformas` and resolved against `url_catalogo`. Fails with
// "{nombre} aún no está para {plataforma}", the URL library's own text, the
// fetch's texts, or those of `comprobar_version_publicada`, in that order of
// checking.
Resultado<VersionBajada> bajar_version(const Estado& est, const Juego& juego);

// The file index at `direccion`, fetched as it is from a body of at most
// `maximo_indice` bytes (other documents: `maximo_documento`); no checks of
// its own.
Resultado<Indice> bajar_indice(const Cliente& cliente, const url::Url& direccion);

}  // namespace tovira
