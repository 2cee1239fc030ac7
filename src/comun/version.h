// Semantic versions ("major.minor.patch[-pre-release][+build]"), as the update
// document, the running launcher and the package information write them, and
// their precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comun/resultado.h"

namespace tovira {

struct VersionSemantica {
  std::uint64_t mayor = 0;
  std::uint64_t menor = 0;
  std::uint64_t parche = 0;
  // Dot-separated identifiers of the pre-release part; empty for a release.
  std::vector<std::string> previa;
  // The build part without its "+", kept to be written back; it never counts
  // in precedence (see `comparar`), only in ==, which compares every part.
  std::string compilacion;
  friend bool operator==(const VersionSemantica&, const VersionSemantica&) = default;
};

// What a reader lets through beyond the strict form. Each reader names its
// own departures.
struct ReglasDeVersion {
  // A leading "v" ("v1.2.0"), as update documents are often written by hand.
  bool v_delante = false;
  // Numeric pre-release identifiers with leading zeros ("1.0.0-01").
  bool ceros_en_previa = false;
};

// Reads a version. Numbers have no leading zeros and fit 64 bits; pre-release
// and build identifiers are non-empty runs of [0-9A-Za-z-]; `reglas` says
// what else passes. Fails with "versión no válida: «{texto}»".
Resultado<VersionSemantica> leer_version_semantica(std::string_view texto, ReglasDeVersion reglas = {});

// Precedence: numbers first, then a pre-release sorts before its release,
// pre-release identifiers compared one by one (numbers numerically and below
// words, words in byte order, a shorter list first when all else is equal).
// The build part is ignored, so 1.0.0+a and 1.0.0+b are equivalent.
std::strong_ordering comparar(const VersionSemantica& a, const VersionSemantica& b);

// "major.minor.patch" with "-pre-release" and "+build" when present.
std::string a_texto(const VersionSemantica& v);

}  // namespace tovira
