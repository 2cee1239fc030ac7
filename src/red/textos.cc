/*
 * Each failure text is built by joining fixed Spanish words with the caller's cause, a host, a
 * status number or a path. The two functions that take an address use its path through ruta_de, so
 * an address without a path still reads as "/".
 */
#include "red/textos.h"

namespace tovira {

std::string ruta_de(const url::Url& direccion) {
  std::string ruta = direccion.ruta();
  return ruta.empty() ? "/" : ruta;
}

std::string texto_sin_conexion(std::string_view causa) { return "sin conexión: " + std::string(causa); }

std::string texto_sin_conexion_con(const url::Url& direccion, std::string_view causa) {
  return "sin conexión con " + direccion.anfitrion() + ": " + std::string(causa);
}

std::string texto_el_servidor_contesta(long codigo) { return "el servidor contesta " + std::to_string(codigo); }

std::string texto_contesta(const url::Url& direccion, long codigo) {
  return ruta_de(direccion) + " contesta " + std::to_string(codigo);
}

std::string texto_no_es_lo_esperado(const url::Url& direccion, std::string_view causa) {
  return ruta_de(direccion) + " no es lo esperado: " + std::string(causa);
}

std::string texto_descarga_cortada(std::string_view causa) { return "la descarga se ha cortado: " + std::string(causa); }

std::string texto_ha_llegado_danado(std::string_view ruta) { return std::string(ruta) + " ha llegado dañado"; }

std::string texto_no_se_ha_podido_bajar(std::string_view ruta, std::string_view causa) {
  return "no se ha podido bajar " + std::string(ruta) + " (" + std::string(causa) + ")";
}

}  // namespace tovira
