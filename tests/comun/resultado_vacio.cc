// Builds only while every result that carries a value is given one: each
// CAMBIO_* define makes one empty instead, and the build must then stop (see
// tests/comun/CMakeLists.txt). An empty Resultado<void> is its success.
#include <string>

#include "comun/resultado.h"

namespace {

tovira::Resultado<void> paso() { return {}; }

tovira::Resultado<std::string> texto() {
#if defined(CAMBIO_DEVUELTO_VACIO)
  return {};
#else
  return std::string();
#endif
}

tovira::Resultado<int> numero() {
#if defined(CAMBIO_DECLARADO_VACIO)
  tovira::Resultado<int> r;
#else
  tovira::Resultado<int> r = 0;
#endif
  return r;
}

}  // namespace

int main() {
  (void)paso();
  (void)texto();
  (void)numero();
  return 0;
}
