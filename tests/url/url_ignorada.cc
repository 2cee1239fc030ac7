// Builds only while the URL rules' results below are used: each CAMBIO_*
// define drops one instead, and the build must then stop (see
// tests/CMakeLists.txt). Nothing here runs; the calls only have to compile.
#include "url/url.h"

namespace tovira {

void usar(const url::Url& base) {
#if defined(CAMBIO_ANALISIS)
  url::Url::analizar("https://ejemplo.test/");
#else
  (void)url::Url::analizar("https://ejemplo.test/");
#endif
#if defined(CAMBIO_UNION)
  base.unir("juegos/");
#else
  (void)base.unir("juegos/");
#endif
}

}  // namespace tovira

int main() { return 0; }
