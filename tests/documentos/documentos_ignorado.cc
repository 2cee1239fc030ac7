// Builds only while the checks below are looked at: each CAMBIO_* define
// drops one answer instead, and the build must then stop (see
// tests/CMakeLists.txt). A dropped digest check would take a file as right
// unseen. Nothing here runs; the calls only have to compile.
#include "documentos/fichero_local.h"
#include "documentos/rutas.h"
#include "documentos/validar_indice.h"

namespace tovira {

void usar(const Fichero& fichero, const Indice& indice, ComprobadorDeFicheros& comprobador) {
#if defined(CAMBIO_DIGESTO)
  fichero_correcto("juego/datos.pak", fichero);
#else
  (void)fichero_correcto("juego/datos.pak", fichero);
#endif
#if defined(CAMBIO_DIGESTO_BAJO)
  fichero_correcto_bajo(-1, fichero, SiEnlace::seguir);
#else
  (void)fichero_correcto_bajo(-1, fichero, SiEnlace::seguir);
#endif
#if defined(CAMBIO_COMPROBADOR)
  comprobador.correcto(fichero);
#else
  (void)comprobador.correcto(fichero);
#endif
#if defined(CAMBIO_RUTA)
  ruta_relativa_segura(fichero.ruta);
#else
  (void)ruta_relativa_segura(fichero.ruta);
#endif
#if defined(CAMBIO_INDICE)
  validar_indice(indice);
#else
  (void)validar_indice(indice);
#endif
}

}  // namespace tovira

int main() { return 0; }
