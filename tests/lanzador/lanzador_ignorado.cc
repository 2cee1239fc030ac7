// Builds only while the results below are used: each CAMBIO_* define drops
// one instead, and the build must then stop (see tests/CMakeLists.txt): a
// console line that could not be written, the one-operation guard's permit
// (dropped, it is given back at once) and whether a command was dispatched
// at all. Nothing here runs; the calls only have to compile.
#include <cstdio>

#include "lanzador/consola.h"
#include "lanzador/despachador.h"

namespace tovira {

void usar(Mando& mando, const SalidaDeConsola& salida, plataforma::Respuesta respuesta) {
#if defined(CAMBIO_LINEA)
  escribir_linea(stdout, "instalada");
#else
  (void)escribir_linea(stdout, "instalada");
#endif
#if defined(CAMBIO_SALIDA)
  salida.fallo();
#else
  (void)salida.fallo();
#endif
#if defined(CAMBIO_PERMISO)
  mando.est.cerrojo.intentar();
#else
  (void)mando.est.cerrojo.intentar();
#endif
#if defined(CAMBIO_ORDEN)
  despachar_orden(mando, "jugar", "{}", respuesta);
#else
  (void)despachar_orden(mando, "jugar", "{}", respuesta);
#endif
}

}  // namespace tovira

int main() { return 0; }
