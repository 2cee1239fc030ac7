// Builds only while what the file layer tells of a file is used: with
// CAMBIO_FICHA one is dropped instead, and the build must then stop (see
// tests/comun/CMakeLists.txt). Nothing here runs.
#include "comun/fichero/ficha.h"

int main() {
  using namespace tovira;
#if defined(CAMBIO_FICHA)
  ficha_en({-1, "x"});
#else
  (void)ficha_en({-1, "x"});
#endif
  return ficha_de(-1) ? 0 : 1;
}
