#include "instalar/colocar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "comun/fichero.h"
#include "comun/texto.h"
#include "documentos/fichero_local.h"
#include "documentos/rutas.h"

namespace tovira {

Resultado<Colocado> colocar_desde(EnCarpeta origen, EnCarpeta destino, const Fichero& fichero,
                                  const Cancelacion& cancelacion, Enlace enlace) {
  const Ficha ficha_de_origen = ficha_en(origen);
  if (!ficha_de_origen) return fallo(texto_de_errno(ficha_de_origen.error));
  const struct stat& de_origen = ficha_de_origen.datos;
  if (S_ISLNK(de_origen.st_mode)) return fallo(texto_de_errno(ELOOP));
  if (!S_ISREG(de_origen.st_mode)) return fallo(texto_de_errno(S_ISDIR(de_origen.st_mode) ? EISDIR : EINVAL));
  // A target that already is the source (a link made earlier) stays:
  // deleting it first would lose the content.
  if (ficha_en(destino).mismo_fichero(ficha_de_origen)) return Colocado::enlace;
  Sha256 digesto;
  const CopiaPedida copia{fichero.bytes, modo_de_fichero, cancelacion,
                          [&](const char* datos, std::size_t largo) { digesto.anadir(std::string_view(datos, largo)); }};
  const Puesta puesta = enlace == Enlace::solo_unico && de_origen.st_nlink > 1
                            ? Puesta{copiar_regular(origen, destino, copia), Via::copia}
                            : poner_regular(origen, destino, Atajo::enlazar, copia);
  if (puesta.fallo) return fallo(texto_de_errno(puesta.fallo.error));
  // A link is the checked source itself; a copy is checked for what it read.
  if (puesta.via == Via::atajo) return Colocado::enlace;
  if (a_hex(digesto.terminar()) != fichero.sha256) {
    // Best effort: a copy left behind is not the listed file, and whatever
    // places this file next replaces it.
    (void)borrar_entrada_en(destino);
    return fallo("el contenido no es el esperado");
  }
  if (puesta.sin_atajo != EMLINK) return Colocado::copia;
  // Where the exchange cannot be made the copy simply stays a copy.
  if (enlace == Enlace::propio && !intercambiar_entre(origen, destino)) return Colocado::relevo;
  return Colocado::copia_en_el_tope;
}

Resultado<void> colocar_en(EnCarpeta origen, EnCarpeta destino, const Fichero& fichero,
                           const Cancelacion& cancelacion, Enlace enlace) {
  if (auto colocado = colocar_desde(origen, destino, fichero, cancelacion, enlace); !colocado) {
    return fallo(std::move(colocado).error());
  }
  return {};
}

Resultado<void> preparar_ejecutable(int carpeta, const std::filesystem::path& base, std::string_view ejecutable,
                                    SiEnlace enlaces) {
  const Lugar lugar = lugar_bajo(carpeta, ejecutable, SiFalta::fallar, enlaces);
  const int error =
      lugar.padre.get() < 0 ? ENOENT : hacer_ejecutable_en(lugar.padre.get(), lugar.hoja.c_str(), enlaces).error;
  if (error != 0) {
    return fallo(texto_no_se_puede("preparar", texto_de_ruta(ruta_local(base, ejecutable)), texto_de_errno(error)));
  }
  return {};
}

}  // namespace tovira
