#include "documentos/validar_indice.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <unordered_set>
#include <vector>

#include "comun/texto.h"
#include "documentos/rutas.h"

namespace tovira {

namespace {

// UTF-8 -> UTF-16 -> lower case (root locale: no language-specific rules, but
// the context-sensitive final sigma applies) -> UTF-8. Every buffer is sized
// to what it holds: a path of an index may be as long as the index, and
// lower case almost never grows, so the lower-case buffer starts at the
// input's length and is measured exactly only when it does not fit.
std::string a_minusculas(std::string_view texto) {
  // A text of ASCII only lowers byte by byte: no rule beyond A-Z touches it.
  if (es_ascii(texto)) return minusculas_ascii(texto);
  UErrorCode error = U_ZERO_ERROR;
  int32_t largo16 = 0;
  u_strFromUTF8WithSub(nullptr, 0, &largo16, texto.data(), static_cast<int32_t>(texto.size()), 0xFFFD,
                       nullptr, &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return std::string(texto);
  std::vector<UChar> utf16(static_cast<std::size_t>(largo16));
  error = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), largo16, &largo16, texto.data(), static_cast<int32_t>(texto.size()), 0xFFFD,
                       nullptr, &error);
  if (U_FAILURE(error)) return std::string(texto);

  std::vector<UChar> bajas(utf16.size());
  error = U_ZERO_ERROR;
  int32_t largo_bajas = u_strToLower(bajas.data(), static_cast<int32_t>(bajas.size()), utf16.data(), largo16, "", &error);
  if (error == U_BUFFER_OVERFLOW_ERROR) {
    bajas = std::vector<UChar>(static_cast<std::size_t>(largo_bajas));
    error = U_ZERO_ERROR;
    largo_bajas = u_strToLower(bajas.data(), largo_bajas, utf16.data(), largo16, "", &error);
  }
  if (U_FAILURE(error)) return std::string(texto);
  utf16 = std::vector<UChar>();  // gives its memory back before the UTF-8 copy

  int32_t largo8 = 0;
  error = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &largo8, bajas.data(), largo_bajas, &error);
  std::string resultado(static_cast<std::size_t>(largo8), '\0');
  error = U_ZERO_ERROR;
  u_strToUTF8(resultado.data(), largo8, &largo8, bajas.data(), largo_bajas, &error);
  if (U_FAILURE(error)) return std::string(texto);
  return resultado;
}

}  // namespace

std::string minusculas_unicode(std::string_view texto) { return a_minusculas(texto); }

Resultado<void> validar_indice(const Indice& indice, const VersionPublicada* publicada) {
  if (indice.formato != formato_indice) return fallo("el índice no es " + std::string(formato_indice));
  if (publicada != nullptr &&
      (indice.codigo != publicada->codigo || indice.juego != publicada->juego ||
       indice.ejecutable != publicada->ejecutable)) {
    return fallo("el índice no es el de la versión publicada");
  }
  if (indice.ficheros.empty()) return fallo("el índice no trae ficheros");

  std::unordered_set<std::string> vistas;
  vistas.reserve(indice.ficheros.size());
  bool trae_ejecutable = false;
  for (const Fichero& f : indice.ficheros) {
    if (!ruta_relativa_segura(f.ruta)) return fallo("ruta no válida en el índice: " + f.ruta + por_que_no_vale(f.ruta));
    if (!vistas.insert(a_minusculas(f.ruta)).second) return fallo("ruta repetida en el índice: " + f.ruta);
    if (!sha256_valido(f.sha256)) return fallo("sha256 no válido en el índice: " + f.ruta);
    trae_ejecutable = trae_ejecutable || f.ruta == indice.ejecutable;
  }
  if (!trae_ejecutable) return fallo("el índice no trae el ejecutable");
  return {};
}

}  // namespace tovira
