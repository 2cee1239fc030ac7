// The self-update's reading of versions: the update document's and the
// running launcher's.
#pragma once

#include <string_view>

#include "comun/resultado.h"
#include "comun/version.h"

namespace tovira::actualizar {

// Update documents are often written by hand, so a leading "v" passes;
// numeric pre-release identifiers keep the strict form.
inline constexpr ReglasDeVersion reglas_del_actualizador{.v_delante = true, .ceros_en_previa = false};

// `leer_version_semantica` with the self-update's rules; the same failure
// text, "versión no válida: «{texto}»".
inline Resultado<VersionSemantica> leer_version(std::string_view texto) {
  return leer_version_semantica(texto, reglas_del_actualizador);
}

}  // namespace tovira::actualizar
