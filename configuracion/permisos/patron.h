// Glob patterns over window labels, web-view labels and page addresses, kept
// in compiled form so that matching needs no parsing.
//
// Syntax: "?" stands for one character other than a separator, "*" for any
// run of characters without a separator, "**" for any run at all; every other
// character stands for itself. Characters are compared exactly (no case
// folding); "/" and "\" are separators and count as the same character.
// Every text is a valid pattern, so compiling cannot fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovira::permisos {

enum class TipoDeFicha { caracter, uno, serie, serie_recursiva };

struct Ficha {
  TipoDeFicha tipo = TipoDeFicha::caracter;
  char caracter = 0;  // only for TipoDeFicha::caracter

  friend bool operator==(const Ficha&, const Ficha&) = default;
};

struct Patron {
  std::string fuente;
  std::vector<Ficha> fichas;
  bool recursivo = false;  // holds "**"
  bool comodin = false;    // holds any wildcard character

  friend bool operator==(const Patron&, const Patron&) = default;
};

// Compiles a pattern text: one token per literal character, "?", "*" or "**".
Patron compilar_patron(std::string_view fuente);

// True when the tokens, matched from the first character, use up the whole
// text exactly when they end.
bool coincide(const Patron& patron, std::string_view texto);

}  // namespace tovira::permisos
