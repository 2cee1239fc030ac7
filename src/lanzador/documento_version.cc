/*
 * Resolves a game's version document for this platform against the catalogue address and fetches
 * it with a seconds-since-1970 query pair added. It checks the document and returns it with the
 * address that has no mark, which then serves as the base for the file index fetched by
 * bajar_indice.
 */
#include "lanzador/documento_version.h"

#include <chrono>

#include "documentos/validar_documentos.h"
#include "red/bajar_json.h"
#include "plataforma/plataforma.h"

namespace tovira {

url::Url con_marca_de_tiempo(const url::Url& direccion, std::uint64_t segundos) {
  url::Url marcada = direccion;
  marcada.anadir_par_consulta("c", std::to_string(segundos));
  return marcada;
}

std::uint64_t segundos_unix() {
  const auto desde_1970 = std::chrono::system_clock::now().time_since_epoch();
  const auto segundos = std::chrono::duration_cast<std::chrono::seconds>(desde_1970).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0 instead of wrapping in
  // the unsigned cast.
  return segundos > 0 ? static_cast<std::uint64_t>(segundos) : 0;
}

Resultado<VersionBajada> bajar_version(const Estado& est, const Juego& juego) {
  const std::string plataforma(plataforma::nombre_plataforma);
  const auto entrada = juego.plataformas.find(plataforma);
  if (entrada == juego.plataformas.end()) return fallo(juego.nombre + " aún no está para " + plataforma);

  url::Url direccion = TOVIRA_INTENTAR(est.url_catalogo.unir(entrada->second));

  VersionPublicada version =
      TOVIRA_INTENTAR(bajar_json<VersionPublicada>(est.cliente, con_marca_de_tiempo(direccion, segundos_unix())));
  TOVIRA_ASEGURAR(comprobar_version_publicada(version));
  return VersionBajada{std::move(version), std::move(direccion)};
}

Resultado<Indice> bajar_indice(const Cliente& cliente, const url::Url& direccion) {
  return bajar_json<Indice>(cliente, direccion, maximo_indice);
}

}  // namespace tovira
