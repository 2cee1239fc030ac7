// Builds only while the publishing tool's results below are used: each
// CAMBIO_* define drops one instead, and the build must then stop (see
// tests/CMakeLists.txt). Nothing here runs; the calls only have to compile.
#include "publicar/disco.h"
#include "publicar/publicacion.h"

namespace tovira::publicar {

void usar(const Publicacion& publicacion) {
#if defined(CAMBIO_PUBLICACION)
  publicar(publicacion);
#else
  (void)publicar(publicacion);
#endif
#if defined(CAMBIO_ESCRITURA)
  escribir_por_renombre("catalogo.json", "{}");
#else
  (void)escribir_por_renombre("catalogo.json", "{}");
#endif
}

}  // namespace tovira::publicar

int main() { return 0; }
