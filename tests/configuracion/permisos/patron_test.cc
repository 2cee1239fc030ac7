/*
 * Tests compiling glob patterns into tokens and matching text against them. compilar_patron keeps
 * the source text, turns "?" into a single-character token, "*" into a series, "**" into a
 * recursive series and every other character, brackets included, into a literal, and records
 * whether a wildcard and a recursive series appear. The matching cases show that coincide needs
 * the whole text, compares case-sensitively and treats "/" and "\" as the same, that "?" and "*"
 * never cross a separator, and that "**" does.
 */
#include "permisos/patron.h"

#include <gtest/gtest.h>

namespace tovira::permisos {
namespace {

TEST(PermisosPatron, CompilaCadaCaracterYLosComodines) {
  struct Caso {
    const char* fuente;
    std::vector<Ficha> fichas;
    bool recursivo;
    bool comodin;
  };
  // Builds a literal-character token.
  const auto c = [](char x) { return Ficha{TipoDeFicha::caracter, x}; };
  const Ficha uno{TipoDeFicha::uno, 0};
  const Ficha serie{TipoDeFicha::serie, 0};
  const Ficha recursiva{TipoDeFicha::serie_recursiva, 0};
  // "***" gives a recursive series followed by a series, so pairs are taken from the left; "[x]"
  // is three literals.
  const std::vector<Caso> casos = {
      {"principal", {c('p'), c('r'), c('i'), c('n'), c('c'), c('i'), c('p'), c('a'), c('l')}, false, false},
      {"", {}, false, false},
      {"a?", {c('a'), uno}, false, true},
      {"a*b", {c('a'), serie, c('b')}, false, true},
      {"a**", {c('a'), recursiva}, true, true},
      {"***", {recursiva, serie}, true, true},
      {"[x]", {c('['), c('x'), c(']')}, false, false},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.fuente);
    const Patron p = compilar_patron(caso.fuente);
    EXPECT_EQ(p.fuente, caso.fuente);
    EXPECT_EQ(p.fichas, caso.fichas);
    EXPECT_EQ(p.recursivo, caso.recursivo);
    EXPECT_EQ(p.comodin, caso.comodin);
  }
}

TEST(PermisosPatron, CoincideSoloConElTextoEntero) {
  struct Caso {
    const char* patron;
    const char* texto;
    bool coincide;
  };
  // "*" matches the empty text, but "?" needs exactly one character that is not a separator.
  const std::vector<Caso> casos = {
      {"principal", "principal", true},
      {"principal", "Principal", false},
      {"principal", "PRINCIPAL", false},
      {"principal", "principal2", false},
      {"principal", "principal ", false},
      {"principal", "principa", false},
      {"principal", "xprincipal", false},
      {"principal", "", false},
      {"", "", true},
      {"", "a", false},
      {"a/b", "a\\b", true},
      {"a\\b", "a/b", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "/", false},
      {"p*l", "principal", true},
      {"p*l", "pl", true},
      {"p*l", "p/l", false},
      {"*", "", true},
      {"*", "a\\b", false},
      {"**", "a/b\\c", true},
      {"a**z", "a/b/z", true},
      {"a**z", "a/b/y", false},
      {"https://*.ejemplo.com/**", "https://www.ejemplo.com/a/b", true},
      {"https://*.ejemplo.com/**", "https://x.y/.ejemplo.com/a", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  // The last case puts five series against forty 'a' with no 'b', so every split is tried and each
  // one is refused.
  for (const Caso& caso : casos) {
    SCOPED_TRACE(std::string(caso.patron) + " ~ " + caso.texto);
    EXPECT_EQ(coincide(compilar_patron(caso.patron), caso.texto), caso.coincide);
  }
}

}  // namespace
}  // namespace tovira::permisos
