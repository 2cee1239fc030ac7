/*
 * Writes a URL record back as text: the scheme, then the authority when a host exists, then the
 * path, query and fragment, each with its delimiter.
 */
#include <string>

#include "url/detalle/registro.h"

namespace tovira::url::detalle {

std::string serializar_ruta(const RegistroUrl& url) {
  // Each segment adds its own "/": no segments give "", and one empty segment gives "/".
  if (url.opaca) return url.ruta_opaca;
  std::string salida;
  for (const std::string& segmento : url.segmentos) {
    salida += '/';
    salida += segmento;
  }
  return salida;
}

std::string serializar_registro(const RegistroUrl& url) {
  std::string salida = url.esquema;
  salida += ':';
  if (url.anfitrion) {
    salida += "//";
    if (url.con_credenciales()) {
      salida += url.usuario;
      // An empty password is left out along with its colon. An empty user name with a password
      // still gives ":clave@".
      if (!url.clave.empty()) {
        salida += ':';
        salida += url.clave;
      }
      salida += '@';
    }
    salida += *url.anfitrion;
    if (url.puerto) {
      salida += ':';
      salida += std::to_string(*url.puerto);
    }
  } else if (!url.opaca && url.segmentos.size() > 1 && url.segmentos[0].empty()) {
    // Without "/." the path "//x" would read back as a host.
    salida += "/.";
  }
  salida += serializar_ruta(url);
  if (url.consulta) {
    salida += '?';
    salida += *url.consulta;
  }
  if (url.fragmento) {
    salida += '#';
    salida += *url.fragmento;
  }
  return salida;
}

}  // namespace tovira::url::detalle
