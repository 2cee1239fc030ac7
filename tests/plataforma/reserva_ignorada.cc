// Builds only while the running-game guard's answers below are looked at:
// each CAMBIO_* define drops one instead, and the build must then stop (see
// tests/plataforma/CMakeLists.txt). Nothing here runs.
#include "plataforma/procesos.h"

int main() {
  using namespace tovira::plataforma;
#if defined(CAMBIO_EN_USO)
  carpeta_en_uso("juego");
#else
  (void)carpeta_en_uso("juego");
#endif
  ReservaDeCarpeta reserva;
#if defined(CAMBIO_RESERVA)
  reserva.tomar("juego");
#else
  (void)reserva.tomar("juego");
#endif
  return 0;
}
