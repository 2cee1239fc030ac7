// Builds only while the results of the file layer below are used: each
// CAMBIO_* define drops one instead, and the build must then stop (see
// tests/comun/CMakeLists.txt). Nothing here runs; the calls only have to
// compile.
#include <string_view>

#include "comun/fichero.h"

int main() {
  using namespace tovira;
#if defined(CAMBIO_REEMPLAZO)
  reemplazar_entero("registro.json", "{}");
#else
  (void)reemplazar_entero("registro.json", "{}");
#endif
#if defined(CAMBIO_BORRADO)
  borrar_arbol(-1, "x");
#else
  (void)borrar_arbol(-1, "x");
#endif
#if defined(CAMBIO_LEIDO)
  leer_acotado(-1, 1, [](std::string_view) { return 0; });
#else
  (void)leer_acotado(-1, 1, [](std::string_view) { return 0; });
#endif
#if defined(CAMBIO_PUESTA)
  poner_regular({-1, "a"}, {-1, "b"}, Atajo::renombrar, CopiaPedida{0, modo_de_fichero});
#else
  (void)poner_regular({-1, "a"}, {-1, "b"}, Atajo::renombrar, CopiaPedida{0, modo_de_fichero});
#endif
#if defined(CAMBIO_APERTURA)
  abrir_carpeta("x", SiFalta::fallar);
#else
  (void)abrir_carpeta("x", SiFalta::fallar);
#endif
  return 0;
}
