/*
 * Builds the reported text of a failed file operation, the cause being the system's text for its
 * errno. For a failure under a base path, the entry the failure names is joined to that base.
 */
#include "comun/fichero/fallo.h"

#include "comun/texto.h"

namespace tovira {

std::string texto_no_se_puede(std::string_view verbo, std::string_view que, std::string_view causa) {
  std::string texto = "no se puede ";
  texto.append(verbo).append(" ").append(que).append(": ").append(causa);
  return texto;
}

std::string texto_de_fallo(std::string_view verbo, std::string_view que, const FalloDeDisco& f) {
  return texto_no_se_puede(verbo, que, texto_de_errno(f.error));
}

std::string texto_de_fallo_bajo(std::string_view verbo, const std::filesystem::path& base, const FalloDeDisco& f) {
  return texto_de_fallo(verbo, texto_de_ruta(f.ruta.empty() ? base : base / f.ruta), f);
}

}  // namespace tovira
