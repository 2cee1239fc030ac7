/*
 * Checks leer_version against valid and invalid version texts, and checks comparar against ordered
 * pairs in both directions.
 */
#include "actualizar/version.h"

#include <gtest/gtest.h>

namespace tovira::actualizar {
namespace {

TEST(Version, LeeLasFormasValidasYRechazaLasDemas) {
  struct Caso {
    const char* texto;
    bool valida;
    const char* forma;  // a_texto of the result
  };
  // 2^64 - 1 is accepted and one more is rejected. A leading "v" is dropped and build metadata is
  // kept. Leading zeros, empty parts and surrounding spaces are refused.
  const Caso casos[] = {
      {"0.1.3", true, "0.1.3"},
      {"v1.2.0", true, "1.2.0"},
      {"1.0.0-rc.1+build.5", true, "1.0.0-rc.1+build.5"},
      {"18446744073709551615.0.0", true, "18446744073709551615.0.0"},
      {"18446744073709551616.0.0", false, ""},
      {"1.2", false, ""},
      {"1.2.3.4", false, ""},
      {"01.2.3", false, ""},
      {"1.2.3-01", false, ""},
      {"1.2.3-", false, ""},
      {"1.2.3-a..b", false, ""},
      {"1.2.3+", false, ""},
      {"1.2.x", false, ""},
      {" 1.2.3", false, ""},
      {"", false, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    const auto v = leer_version(c.texto);
    ASSERT_EQ(v.has_value(), c.valida);
    if (v) {
      EXPECT_EQ(a_texto(*v), c.forma);
    } else {
      EXPECT_EQ(v.error(), std::string("versión no válida: «") + c.texto + "»");
    }
  }
}

TEST(Version, OrdenaPorPrecedencia) {
  // Each row: a < b.
  const std::pair<const char*, const char*> menores[] = {
      {"0.1.3", "0.1.4"},          {"0.1.3", "0.2.0"},          {"0.9.9", "1.0.0"},
      {"0.1.9", "0.1.10"},         {"1.0.0-rc.1", "1.0.0"},     {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-beta", "1.0.0-rc.1"},
      {"0.1.3", "0.1.4-rc.1"},
  };
  for (const auto& [a, b] : menores) {
    SCOPED_TRACE(std::string(a) + " < " + b);
    EXPECT_EQ(comparar(*leer_version(a), *leer_version(b)), std::strong_ordering::less);
    EXPECT_EQ(comparar(*leer_version(b), *leer_version(a)), std::strong_ordering::greater);
  }
  // Build metadata and the "v" play no part in ordering.
  EXPECT_EQ(comparar(*leer_version("1.0.0+a"), *leer_version("v1.0.0+b")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace tovira::actualizar
