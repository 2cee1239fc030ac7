#include "red/bajar_json.h"

#include <cstdint>
#include <string_view>

namespace tovira {

namespace {

// The path as the address writes it, without query or fragment.
std::string ruta_de(const url::Url& direccion) {
  std::string ruta = direccion.ruta();
  return ruta.empty() ? "/" : ruta;
}

bool es_exito(long estado) { return estado >= 200 && estado <= 299; }

// "16 MB", "1 GB" (1 MB is 1,048,576 bytes); other sizes in bytes.
std::string tamano(std::size_t bytes) {
  constexpr std::size_t mb = std::size_t{1} << 20, gb = std::size_t{1} << 30;
  if (bytes >= gb && bytes % gb == 0) return std::to_string(bytes / gb) + " GB";
  if (bytes >= mb && bytes % mb == 0) return std::to_string(bytes / mb) + " MB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

PeticionHttp& pedir_sin_cache(PeticionHttp& peticion) {
  peticion.anadir_cabecera("Cache-Control", "no-cache");
  return peticion;
}

namespace detalle {

std::string no_es_lo_esperado(const url::Url& direccion) {
  return ruta_de(direccion) + " no es lo esperado: error decoding response body";
}

Resultado<std::string> bajar_cuerpo(const Cliente& cliente, const url::Url& direccion, std::size_t maximo) {
  auto sin_conexion = [&](std::string_view descripcion) {
    std::string texto = "sin conexión con ";
    texto += direccion.anfitrion();
    texto += ": ";
    texto += descripcion;
    return fallo(std::move(texto));
  };

  auto peticion = PeticionHttp::preparar(cliente, direccion);
  if (!peticion) return sin_conexion(peticion.error());
  pedir_sin_cache(*peticion);

  std::string cuerpo;
  bool excedido = false;
  const PeticionHttp& vista = *peticion;
  peticion->al_recibir([&](std::string_view trozo) {
    // The body of an unwanted answer is not read.
    if (!es_exito(vista.estado())) return Seguir::no;
    if (cuerpo.empty()) {
      // An announced length (-1 when none) sizes the body at once.
      curl_off_t anunciado = -1;
      curl_easy_getinfo(vista.manejador(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &anunciado);
      if (anunciado > 0 && static_cast<std::uint64_t>(anunciado) > maximo) {
        excedido = true;
        return Seguir::no;
      }
      if (anunciado > 0) cuerpo.reserve(static_cast<std::size_t>(anunciado));
    }
    if (trozo.size() > maximo - cuerpo.size()) {
      excedido = true;
      return Seguir::no;
    }
    cuerpo.append(trozo);
    return Seguir::si;
  });

  const auto fallo_envio = peticion->enviar();
  if (fallo_envio && fallo_envio->etapa == Etapa::sin_respuesta) return sin_conexion(fallo_envio->descripcion);
  if (const long estado = peticion->estado(); !es_exito(estado)) {
    return fallo(ruta_de(direccion) + " contesta " + std::to_string(estado));
  }
  if (excedido) return fallo(ruta_de(direccion) + " no es lo esperado: pasa de " + tamano(maximo));
  if (fallo_envio) return fallo(ruta_de(direccion) + " no es lo esperado: " + fallo_envio->descripcion);
  return cuerpo;
}

}  // namespace detalle

}  // namespace tovira
