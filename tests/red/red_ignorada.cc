// Builds only while the network layer's results below are used: each
// CAMBIO_* define drops one instead, and the build must then stop (see
// tests/red/CMakeLists.txt). Nothing here runs; the calls only have to
// compile.
#include "red/bajar_a_memoria.h"
#include "red/cliente_http.h"

namespace tovira {

void usar(PeticionHttp& peticion, const Cliente& cliente, const url::Url& direccion) {
#if defined(CAMBIO_ENVIO)
  peticion.enviar();
#else
  (void)peticion.enviar();
#endif
#if defined(CAMBIO_PAUSA)
  peticion.pausar();
#else
  (void)peticion.pausar();
#endif
#if defined(CAMBIO_BAJADA)
  bajar_a_memoria(cliente, direccion, PedidoEnMemoria{});
#else
  (void)bajar_a_memoria(cliente, direccion, PedidoEnMemoria{});
#endif
}

}  // namespace tovira

int main() { return 0; }
