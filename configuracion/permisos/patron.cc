/*
 * Turns a glob text into a flat list of tokens, then matches a text against it by carrying a set
 * of reachable text positions through one pass per token, so no backtracking is needed.
 */
#include "permisos/patron.h"

#include <algorithm>
#include <cstddef>

namespace tovira::permisos {

namespace {

bool es_separador(char c) { return c == '/' || c == '\\'; }

// Separators are interchangeable: pattern "a/b" matches text "a\b".
bool mismo_caracter(char a, char b) { return a == b || (es_separador(a) && es_separador(b)); }

}  // namespace

Patron compilar_patron(std::string_view fuente) {
  Patron patron;
  patron.fuente = std::string(fuente);
  for (std::size_t i = 0; i < fuente.size(); ++i) {
    const char c = fuente[i];
    if (c == '?') {
      patron.fichas.push_back({TipoDeFicha::uno, 0});
      patron.comodin = true;
    } else if (c == '*') {
      // A doubled star becomes one token, so "***" yields serie_recursiva followed by serie.
      if (i + 1 < fuente.size() && fuente[i + 1] == '*') {
        patron.fichas.push_back({TipoDeFicha::serie_recursiva, 0});
        patron.recursivo = true;
        ++i;
      } else {
        patron.fichas.push_back({TipoDeFicha::serie, 0});
      }
      patron.comodin = true;
    } else {
      patron.fichas.push_back({TipoDeFicha::caracter, c});
    }
  }
  return patron;
}

bool coincide(const Patron& patron, std::string_view texto) {
  // puede[j]: the tokens seen so far can use up exactly the first j characters.
  std::vector<char> puede(texto.size() + 1, 0);
  std::vector<char> siguiente(texto.size() + 1, 0);
  puede[0] = 1;
  for (const Ficha& ficha : patron.fichas) {
    // siguiente is cleared for each token because the swap below hands it the previous token's
    // positions.
    std::fill(siguiente.begin(), siguiente.end(), 0);
    switch (ficha.tipo) {
      case TipoDeFicha::caracter:
      case TipoDeFicha::uno:
        // A single-character token moves each reachable position j to j+1; the end position cannot
        // advance, so a text shorter than the pattern fails.
        for (std::size_t j = 0; j < texto.size(); ++j) {
          if (!puede[j]) continue;
          const char c = texto[j];
          const bool vale = ficha.tipo == TipoDeFicha::caracter ? mismo_caracter(ficha.caracter, c) : !es_separador(c);
          if (vale) siguiente[j + 1] = 1;
        }
        break;
      case TipoDeFicha::serie:
      case TipoDeFicha::serie_recursiva:
        // Positions are filled left to right, so a position reached by the run lets the next one
        // be reached. Example: "*" on "ab/c" from 0 reaches 0, 1 and 2, and stops before the "/".
        for (std::size_t j = 0; j <= texto.size(); ++j) {
          if (puede[j]) {
            siguiente[j] = 1;
          } else if (j > 0 && siguiente[j - 1] &&
                     (ficha.tipo == TipoDeFicha::serie_recursiva || !es_separador(texto[j - 1]))) {
            siguiente[j] = 1;
          }
        }
        break;
    }
    puede.swap(siguiente);
  }
  // An empty pattern matches only the empty text.
  return puede[texto.size()] != 0;
}

}  // namespace tovira::permisos
