// Builds only while the results below are used: each CAMBIO_* define drops
// one instead, and the build must then stop (see tests/CMakeLists.txt). A
// dropped hold of a game's folder would let two launchers change it at once;
// a dropped record read is a read for nothing, or a missing check.
// Nothing here runs; the calls only have to compile.
#include "instalar/instalado.h"

namespace tovira {

void usar(const std::filesystem::path& raiz) {
#if defined(CAMBIO_CERROJO)
  tomar_juego(raiz, "selmora", SiFalta::fallar);
#else
  (void)tomar_juego(raiz, "selmora", SiFalta::fallar);
#endif
#if defined(CAMBIO_RAIZ)
  raiz_de_juegos();
#else
  (void)raiz_de_juegos();
#endif
#if defined(CAMBIO_INSTALADO)
  leer_instalado(raiz, "selmora");
#else
  (void)leer_instalado(raiz, "selmora");
#endif
}

}  // namespace tovira

int main() { return 0; }
