// Builds only while the results below are used: each CAMBIO_* define drops
// one instead, and the build must then stop (see tests/comun/CMakeLists.txt).
#include "comun/resultado.h"

namespace {

tovira::Resultado<void> paso() { return {}; }
tovira::Resultado<int> numero() { return 7; }

}  // namespace

int main() {
#if defined(CAMBIO_SIN_VALOR)
  paso();
#else
  (void)paso();
#endif
#if defined(CAMBIO_CON_VALOR)
  numero();
#else
  (void)numero();
#endif
  return 0;
}
