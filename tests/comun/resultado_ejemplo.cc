// The propagation example of comun/resultado.h, as its comment writes it:
// it must build (see tests/comun/CMakeLists.txt). Nothing here runs.
#include "comun/resultado.h"
#include "comun/version.h"

namespace tovira {

Resultado<void> comprobar_estable(const VersionSemantica& version) {
  if (!version.previa.empty()) return fallo("versión no estable: " + a_texto(version));
  return {};
}

Resultado<VersionSemantica> leer_estable(std::string_view texto) {
  VersionSemantica version = TOVIRA_INTENTAR(leer_version_semantica(texto));
  TOVIRA_ASEGURAR(comprobar_estable(version));
  return version;
}

}  // namespace tovira

int main() { return tovira::leer_estable("1.0.0") ? 0 : 1; }
