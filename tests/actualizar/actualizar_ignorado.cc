// Builds only while the updater's results below are used: each CAMBIO_*
// define drops one instead, and the build must then stop (see
// tests/CMakeLists.txt). A restart that returns has failed, and says why
// only in its result. Nothing here runs; the calls only have to compile.
#include "actualizar/actualizador.h"

namespace tovira::actualizar {

void usar(const ClavePublica& clave, const Instalado& instalado) {
#if defined(CAMBIO_REINICIO)
  reiniciar_programa("tovira", {"tovira"});
#else
  (void)reiniciar_programa("tovira", {"tovira"});
#endif
#if defined(CAMBIO_VUELTA)
  volver_al_anterior(instalado);
#else
  (void)volver_al_anterior(instalado);
#endif
#if defined(CAMBIO_FIRMA)
  verificar_firma("paquete", "firma", clave);
#else
  (void)verificar_firma("paquete", "firma", clave);
#endif
}

}  // namespace tovira::actualizar

int main() { return 0; }
