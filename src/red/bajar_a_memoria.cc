/*
 * Fetches one address into memory or into a caller's destination, turning the outcome into a
 * response or a FalloEnMemoria. The head receiver checks the status, the caller's own head check
 * and the announced length. The data receiver enforces the limit and routes each piece to `cuerpo`
 * or to `destino`. Both record in `parada` why they stopped the transfer. After sending, failures
 * are ranked in a fixed order: no answer, status, refusal, excess, then a body that broke.
 */
#include "red/bajar_a_memoria.h"

#include <utility>

namespace tovira {

namespace {

// Only 200..299 counts, so 299 succeeds and 304 fails.
bool es_exito(long codigo) { return codigo >= 200 && codigo <= 299; }

}  // namespace

std::expected<RespuestaEnMemoria, FalloEnMemoria> bajar_a_memoria(const Cliente& cliente, const url::Url& direccion,
                                                                  const PedidoEnMemoria& pedido) {
  auto peticion = PeticionHttp::preparar(cliente, direccion);
  if (!peticion) return std::unexpected(FalloEnMemoria{Tropiezo::sin_respuesta, 0, std::move(peticion).error()});
  if (pedido.cache == Cache::sin_cache) peticion->anadir_cabecera("Cache-Control", "no-cache");

  RespuestaEnMemoria respuesta;
  // Set only by the receivers during `enviar`, and read after it returns.
  enum class Parada { ninguna, rechazada, excedida } parada = Parada::ninguna;
  peticion->al_ver_cabeza([&](const CabezaDeRespuesta& cabeza) {
    respuesta.cabeza = cabeza;
    // The body of an unwanted answer is not read.
    if (!es_exito(cabeza.codigo_de_estado)) return Seguir::no;
    if (pedido.al_ver_cabeza && pedido.al_ver_cabeza(cabeza) == Seguir::no) {
      parada = Parada::rechazada;
      return Seguir::no;
    }
    if (!cabeza.largo_anunciado) return Seguir::si;
    if (*cabeza.largo_anunciado > pedido.maximo) {
      parada = Parada::excedida;
      return Seguir::no;
    }
    if (!pedido.destino) respuesta.cuerpo.reserve(static_cast<std::size_t>(*cabeza.largo_anunciado));
    return Seguir::si;
  });
  std::size_t recibidos = 0;
  peticion->al_recibir([&](std::string_view trozo) {
    // Comparing with the remaining room cannot overflow, since `recibidos` never passes `maximo`:
    // with maximo 10 and 8 received, a 3-byte piece exceeds the 2 left.
    if (trozo.size() > pedido.maximo - recibidos) {
      parada = Parada::excedida;
      return Seguir::no;
    }
    recibidos += trozo.size();
    if (!pedido.destino) {
      respuesta.cuerpo.append(trozo);
    } else if (pedido.destino(trozo) == Seguir::no) {
      parada = Parada::rechazada;
      return Seguir::no;
    }
    if (pedido.al_recibir) pedido.al_recibir(trozo, respuesta.cabeza);
    return Seguir::si;
  });

  auto fallo_envio = peticion->enviar();
  // Read after sending, so it is the last head's status, or 0 when none came.
  const long codigo = peticion->codigo_de_estado();
  auto tropiezo = [&](Tropiezo t) {
    return std::unexpected(FalloEnMemoria{t, codigo, fallo_envio ? std::move(fallo_envio->descripcion) : ""});
  };
  if (fallo_envio && fallo_envio->etapa == Etapa::sin_respuesta) return tropiezo(Tropiezo::sin_respuesta);
  // Checked before `parada`, because a non-2xx head stops the transfer without setting `parada`.
  if (!es_exito(codigo)) return tropiezo(Tropiezo::estado);
  if (parada == Parada::rechazada) return tropiezo(Tropiezo::rechazada);
  if (parada == Parada::excedida) return tropiezo(Tropiezo::excedida);
  // Any send failure left over here happened while the body was arriving.
  if (fallo_envio) return tropiezo(Tropiezo::cuerpo);
  return respuesta;
}

}  // namespace tovira
