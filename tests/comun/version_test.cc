/*
 * Tests reading semantic versions under three rule sets: strict, one allowing a leading lowercase
 * "v", and one allowing leading zeros in numeric pre-release identifiers. The first table maps
 * each text and rule set to the normalized text given by a_texto, or to a refusal whose error
 * quotes the input. The second table checks every parsed field under the zeros rule, and the last
 * test checks precedence through comparar in both directions.
 */
#include "comun/version.h"

#include <gtest/gtest.h>

#include <optional>

namespace tovira {
namespace {

// Default-initialized, so neither departure from the strict reading is allowed.
constexpr ReglasDeVersion estrictas{};
constexpr ReglasDeVersion con_v{.v_delante = true};
constexpr ReglasDeVersion con_ceros{.ceros_en_previa = true};

TEST(Version, LeeLasFormasValidasYRechazaLasDemas) {
  struct Caso {
    const char* texto;
    ReglasDeVersion reglas;
    std::optional<std::string> forma;  // a_texto of the result; none: refused
  };
  // Worked edges: 18446744073709551615 is 2^64−1, the largest major that fits, and one more is
  // refused; "01.2.3" stays refused even with con_ceros, because that rule covers only pre-release
  // identifiers; "+01" passes strictly, so build identifiers get no zero check; and "v1.2.0"
  // normalizes without its "v".
  const Caso casos[] = {
      {"0.1.3", con_v, "0.1.3"},
      {"v1.2.0", con_v, "1.2.0"},
      {"1.0.0-rc.1+build.5", con_v, "1.0.0-rc.1+build.5"},
      {"18446744073709551615.0.0", con_v, "18446744073709551615.0.0"},
      {"18446744073709551616.0.0", con_v, std::nullopt},
      {"1.2", con_v, std::nullopt},
      {"1.2.3.4", con_v, std::nullopt},
      {"01.2.3", con_v, std::nullopt},
      {"1.2.3-01", con_v, std::nullopt},
      {"1.2.3-", con_v, std::nullopt},
      {"1.2.3-a..b", con_v, std::nullopt},
      {"1.2.3+", con_v, std::nullopt},
      {"1.2.x", con_v, std::nullopt},
      {" 1.2.3", con_v, std::nullopt},
      {"", con_v, std::nullopt},
      // Each rule lets through its own departure and nothing else.
      {"v1.2.0", estrictas, std::nullopt},
      {"V1.2.0", con_v, std::nullopt},
      {"vv1.2.0", con_v, std::nullopt},
      {"1.2.3-01", con_ceros, "1.2.3-01"},
      {"1.2.3-01", estrictas, std::nullopt},
      {"01.2.3", con_ceros, std::nullopt},
      {"1.2.3+01", estrictas, "1.2.3+01"},
  };
  for (const auto& c : casos) {
    // The trace names the rules in effect, since the same text appears under several rule sets.
    SCOPED_TRACE(std::string(c.texto) + (c.reglas.v_delante ? " con v" : "") + (c.reglas.ceros_en_previa ? " con ceros" : ""));
    const auto v = leer_version_semantica(c.texto, c.reglas);
    // ASSERT, so that the value or the error below is read only when its presence matches the
    // table.
    ASSERT_EQ(v.has_value(), c.forma.has_value());
    if (v) {
      EXPECT_EQ(a_texto(*v), *c.forma);
    } else {
      // The message quotes the input exactly as given, including any "v" or leading space.
      EXPECT_EQ(v.error(), std::string("versión no válida: «") + c.texto + "»");
    }
  }
}

// Each part as read, with the rules the product's own version is read with
// (no "v", zeros allowed in numeric pre-release identifiers).
TEST(Version, LeeCadaParteDeLasVersionesBienFormadas) {
  struct Caso {
    std::string texto;
    std::optional<VersionSemantica> version;
  };
  // The field order is major, minor, patch, pre-release identifiers split at dots, and build text;
  // "1.0.0-01.a-b" therefore gives the identifiers "01" and "a-b".
  const Caso casos[] = {
      {"0.1.3", VersionSemantica{0, 1, 3, {}, ""}},
      {"10.20.30", VersionSemantica{10, 20, 30, {}, ""}},
      {"1.0.0-beta.2+compilacion.7", VersionSemantica{1, 0, 0, {"beta", "2"}, "compilacion.7"}},
      {"1.0.0+x-y", VersionSemantica{1, 0, 0, {}, "x-y"}},
      {"1.0.0-01.a-b", VersionSemantica{1, 0, 0, {"01", "a-b"}, ""}},
      {"18446744073709551615.0.0", VersionSemantica{18446744073709551615ull, 0, 0, {}, ""}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto);
    auto v = leer_version_semantica(c.texto, con_ceros);
    if (c.version) {
      ASSERT_TRUE(v.has_value()) << v.error();
      EXPECT_EQ(*v, *c.version);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), "versión no válida: «" + c.texto + "»");
    }
  }
}

TEST(Version, OrdenaPorPrecedencia) {
  // Dereferences without a check, so every text in the table must be readable with con_v.
  const auto leer = [](const char* texto) { return *leer_version_semantica(texto, con_v); };
  // Each row: a < b.
  const std::pair<const char*, const char*> menores[] = {
      {"0.1.3", "0.1.4"},          {"0.1.3", "0.2.0"},          {"0.9.9", "1.0.0"},
      {"0.1.9", "0.1.10"},         {"1.0.0-rc.1", "1.0.0"},     {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-beta", "1.0.0-rc.1"},
      {"0.1.3", "0.1.4-rc.1"},
  };
  // The rows cover numeric rather than textual order (0.1.9 < 0.1.10, beta.2 < beta.11), a
  // pre-release below its release, fewer identifiers first (alpha < alpha.1), numeric identifiers
  // before alphanumeric ones, and the patch number deciding before any pre-release (0.1.3 <
  // 0.1.4-rc.1).
  for (const auto& [a, b] : menores) {
    SCOPED_TRACE(std::string(a) + " < " + b);
    EXPECT_EQ(comparar(leer(a), leer(b)), std::strong_ordering::less);
    // The reverse check catches a comparison that answers "less" for every pair.
    EXPECT_EQ(comparar(leer(b), leer(a)), std::strong_ordering::greater);
  }
  // Build metadata takes no part in precedence, and the "v" only affects reading, so these two
  // compare equal.
  EXPECT_EQ(comparar(leer("1.0.0+a"), leer("v1.0.0+b")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace tovira
