// libFuzzer target for the record reader and writer.
//
// The first byte picks the type (taken modulo 7: the seeds start with '1' for
// Fichero, '2' Juego, '3' Catalogo, '4' VersionPublicada, '5' Indice,
// '6' Instalado and '7' a free JSON value); the other bytes are the document.
// A read must either fail with a text or give a value whose compact and pretty
// forms read back to the same value and are written again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "documentos/registros.h"

namespace {

void exigir(bool cierto, const char* que) {
  if (cierto) return;
  std::fprintf(stderr, "fallo: %s\n", que);
  std::abort();
}

template <class T>
void probar(std::string_view documento) {
  using tovira::Resultado;
  Resultado<T> de_bytes = tovira::leer_de_bytes<T>(documento);
  if (!de_bytes.has_value()) {
    exigir(!de_bytes.error().empty(), "lectura fallida sin texto");
    return;
  }

  const std::string compacto = tovira::escribir_compacto(*de_bytes);
  Resultado<T> otra = tovira::leer_de_bytes<T>(compacto);
  exigir(otra.has_value(), "la forma compacta no se lee");
  exigir(*otra == *de_bytes, "la forma compacta da otro valor");
  exigir(tovira::escribir_compacto(*otra) == compacto, "la forma compacta no se repite");

  const std::string bonito = tovira::escribir_bonito(*de_bytes);
  Resultado<T> guardado = tovira::leer_de_bytes<T>(bonito);
  exigir(guardado.has_value(), "la forma bonita no se lee");
  exigir(*guardado == *de_bytes, "la forma bonita da otro valor");
  exigir(tovira::escribir_bonito(*guardado) == bonito, "la forma bonita no se repite");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t tamano) {
  if (tamano == 0) return 0;
  const std::string_view documento(reinterpret_cast<const char*>(datos) + 1, tamano - 1);
  switch (datos[0] % 7) {
    case 0: probar<tovira::Fichero>(documento); break;
    case 1: probar<tovira::Juego>(documento); break;
    case 2: probar<tovira::Catalogo>(documento); break;
    case 3: probar<tovira::VersionPublicada>(documento); break;
    case 4: probar<tovira::Indice>(documento); break;
    case 5: probar<tovira::Instalado>(documento); break;
    default: probar<nlohmann::json>(documento); break;
  }
  return 0;
}
