// Builds only while the add-on manager's results below are used: each
// CAMBIO_* define drops one instead, and the build must then stop (see
// tests/CMakeLists.txt). Nothing here runs; the calls only have to compile.
#include "addons/poner.h"
#include "addons/registro.h"

namespace tovira {

void usar(const std::filesystem::path& carpeta, const std::vector<Fichero>& ficheros) {
#if defined(CAMBIO_REGISTRO)
  guardar_registro(carpeta, Registro{});
#else
  (void)guardar_registro(carpeta, Registro{});
#endif
#if defined(CAMBIO_COMPROBACION)
  std::size_t siguiente = 0;
  primer_fichero_mal(ficheros, &siguiente, carpeta);
#else
  std::size_t siguiente = 0;
  (void)primer_fichero_mal(ficheros, &siguiente, carpeta);
#endif
#if defined(CAMBIO_NOMBRE)
  nombre_de_addon_valido("HolaSelmora");
#else
  (void)nombre_de_addon_valido("HolaSelmora");
#endif
}

}  // namespace tovira

int main() { return 0; }
