// The embedded page files: a read-only table generated at build time from the
// page folder, each file stored as one Brotli stream, plus the script and
// style hashes that the content-security policy of an HTML answer gains.
//
// A provider only points at static data, so it is cheap to move and safe to
// read from any number of threads at once; every read decodes anew.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tovira::configuracion {

enum class ClaseDeHuella { guion, estilo };

struct HuellaDePolitica {
  ClaseDeHuella clase = ClaseDeHuella::guion;
  // "'sha256-" + standard base64 of the digest + "'", 53 characters.
  std::string_view texto;
};

struct FicheroDePagina {
  std::string_view clave;               // "/" + path under the page folder
  std::span<const std::uint8_t> flujo;  // one Brotli stream
};

// The hashes that apply to one HTML document alone.
struct HuellasDeDocumento {
  std::string_view clave;
  std::span<const HuellaDePolitica> huellas;
};

class RecursosDePagina {
 public:
  // `tabla` and `por_pagina` must be sorted by key in ascending byte order
  // (the generator writes them so); the spans must outlive the provider.
  constexpr RecursosDePagina(std::span<const FicheroDePagina> tabla,
                             std::span<const HuellaDePolitica> globales,
                             std::span<const HuellasDeDocumento> por_pagina)
      : tabla_de_ficheros_(tabla), huellas_globales_(globales), huellas_por_pagina_(por_pagina) {}

  // The decoded file under exactly `clave` (byte for byte, case-sensitive);
  // nothing when no entry has that key or its stream does not decode.
  std::optional<std::vector<std::uint8_t>> leer_fichero_de_pagina(std::string_view clave) const;

  // The global hashes in their order, then those of the document `clave`.
  std::vector<HuellaDePolitica> huellas_de_pagina(std::string_view clave) const;

  std::span<const FicheroDePagina> tabla_de_ficheros() const { return tabla_de_ficheros_; }

 private:
  std::span<const FicheroDePagina> tabla_de_ficheros_;
  std::span<const HuellaDePolitica> huellas_globales_;
  std::span<const HuellasDeDocumento> huellas_por_pagina_;
};

// The same provider under the name start-up uses for the files it hands over.
using FicherosDePagina = RecursosDePagina;

// The launcher's own page (ui/), generated at build time. Cannot fail.
RecursosDePagina recursos_incrustados();

// Decodes one whole Brotli stream; nothing when it is damaged or truncated.
std::optional<std::vector<std::uint8_t>> descomprimir_brotli(std::span<const std::uint8_t> flujo);

}  // namespace tovira::configuracion
