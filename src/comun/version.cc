/*
 * Parses, orders and writes back semantic versions. leer_version_semantica takes the text apart
 * from the right: first the build part after the first "+", then the pre-release after the first
 * "-" of what remains, then exactly three dot-separated numbers. comparar ranks two parsed
 * versions from those fields, and a_texto joins them again. The helpers in the unnamed namespace
 * split on a separator and check or compare single identifiers.
 */
#include "comun/version.h"

#include <algorithm>
#include <charconv>

#include "comun/texto.h"

namespace tovira {

namespace {

bool es_numero(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), es_digito); }

bool es_identificador(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return es_digito(c) || es_letra_ascii(c) || c == '-';
  });
}

// "0" passes but "01" does not. from_chars fails on a value above 2^64 - 1, so
// "18446744073709551616" is refused rather than wrapped.
bool leer_numero(std::string_view s, std::uint64_t& valor) {
  if (!es_numero(s) || (s.size() > 1 && s[0] == '0')) return false;
  const auto [fin, error] = std::from_chars(s.data(), s.data() + s.size(), valor);
  return error == std::errc() && fin == s.data() + s.size();
}

// Always gives at least one piece: "" gives one empty piece and "1..2" gives "1", "", "2", so an
// empty identifier reaches its check and is refused there.
std::vector<std::string_view> partir(std::string_view s, char separador) {
  std::vector<std::string_view> partes;
  for (;;) {
    const auto pos = s.find(separador);
    partes.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return partes;
    s.remove_prefix(pos + 1);
  }
}

// Numeric identifiers sort below alphanumeric ones. Two numbers compare by length and then by
// bytes, so "9" < "10" because 1 < 2 characters.
std::strong_ordering comparar_identificador(std::string_view a, std::string_view b) {
  const bool na = es_numero(a), nb = es_numero(b);
  if (na && nb) {
    // Without leading zeros, a longer number is a greater one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Resultado<VersionSemantica> leer_version_semantica(std::string_view texto, ReglasDeVersion reglas) {
  auto no_valida = [&] { return fallo("versión no válida: «" + std::string(texto) + "»"); };
  std::string_view resto = texto;
  // Only one lowercase "v" is dropped, and only when the rules allow it.
  if (reglas.v_delante && !resto.empty() && resto.front() == 'v') resto.remove_prefix(1);

  VersionSemantica v;
  // The build part is cut off first, so a "-" inside it ("1.0.0+a-b") is never taken as the start
  // of a pre-release.
  if (const auto mas = resto.find('+'); mas != std::string_view::npos) {
    const std::string_view compilacion = resto.substr(mas + 1);
    for (const auto id : partir(compilacion, '.')) {
      if (!es_identificador(id)) return no_valida();
    }
    v.compilacion = compilacion;
    resto = resto.substr(0, mas);
  }
  if (const auto guion = resto.find('-'); guion != std::string_view::npos) {
    for (const auto id : partir(resto.substr(guion + 1), '.')) {
      if (!es_identificador(id)) return no_valida();
      if (!reglas.ceros_en_previa && es_numero(id) && id.size() > 1 && id[0] == '0') return no_valida();
      v.previa.emplace_back(id);
    }
    resto = resto.substr(0, guion);
  }
  const auto numeros = partir(resto, '.');
  if (numeros.size() != 3 || !leer_numero(numeros[0], v.mayor) || !leer_numero(numeros[1], v.menor) ||
      !leer_numero(numeros[2], v.parche)) {
    return no_valida();
  }
  return v;
}

std::strong_ordering comparar(const VersionSemantica& a, const VersionSemantica& b) {
  if (auto c = a.mayor <=> b.mayor; c != 0) return c;
  if (auto c = a.menor <=> b.menor; c != 0) return c;
  if (auto c = a.parche <=> b.parche; c != 0) return c;
  // With false < true, a version without a pre-release ranks above one with it: 1.0.0 against
  // 1.0.0-rc gives true <=> false, which is greater. Two releases are equal here.
  if (a.previa.empty() || b.previa.empty()) return a.previa.empty() <=> b.previa.empty();
  const std::size_t n = std::min(a.previa.size(), b.previa.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = comparar_identificador(a.previa[i], b.previa[i]); c != 0) return c;
  }
  // When all shared identifiers match, the shorter list ranks first: 1.0.0-a < 1.0.0-a.1.
  return a.previa.size() <=> b.previa.size();
}

// A leading "v" accepted on reading is never written back.
std::string a_texto(const VersionSemantica& v) {
  std::string texto = std::to_string(v.mayor) + "." + std::to_string(v.menor) + "." + std::to_string(v.parche);
  for (std::size_t i = 0; i < v.previa.size(); ++i) texto += (i == 0 ? "-" : ".") + v.previa[i];
  if (!v.compilacion.empty()) texto += "+" + v.compilacion;
  return texto;
}

}  // namespace tovira
