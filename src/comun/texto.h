// Small rules on text that every module shares: UTF-8 well-formedness and its
// repair, the ASCII classes, case and base-16 digits, the text form of a
// SHA-256 digest, and a local path written inside a message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovira {

// True when `texto` is well-formed UTF-8: shortest forms only, no surrogate
// code points (U+D800 to U+DFFF), nothing above U+10FFFF.
[[nodiscard]] bool es_utf8_valido(std::string_view texto);

// `texto` with every ill-formed UTF-8 sequence replaced by U+FFFD, one per
// maximal ill-formed subpart (a truncated sequence is one replacement; a
// surrogate, an overlong form or a byte that cannot start a sequence is one
// per byte). Well-formed text comes back unchanged.
std::string utf8_saneado(std::string_view texto);

// `ruta` as text for a message: its bytes, with every sequence that is not
// valid UTF-8 replaced by U+FFFD.
std::string texto_de_ruta(const std::filesystem::path& ruta);

// True when every byte of `texto` is below 0x80.
bool es_ascii(std::string_view texto);

constexpr bool es_digito(char c) { return c >= '0' && c <= '9'; }
constexpr bool es_letra_ascii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char minuscula_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `texto` with A-Z lowered; every other byte, UTF-8 included, as it is.
std::string minusculas_ascii(std::string_view texto);

// True when `a` and `b` are equal with each ASCII letter taken in either
// case; every other byte must match exactly (no locale plays a part).
bool igual_sin_mayusculas(std::string_view a, std::string_view b);

// True when `texto` starts with `prefijo`, compared as `igual_sin_mayusculas`.
bool empieza_sin_mayusculas(std::string_view texto, std::string_view prefijo);

// A base-16 digit of either case, and its value (only for such a digit).
constexpr bool es_hex(char c) { return es_digito(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr int valor_hex(char c) {
  return es_digito(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

enum class Letras { minusculas, mayusculas };

// The base-16 digit of the low four bits of `valor`.
constexpr char cifra_hex(unsigned valor, Letras letras = Letras::minusculas) {
  return (letras == Letras::minusculas ? "0123456789abcdef" : "0123456789ABCDEF")[valor & 0xF];
}

// True for the text form of a SHA-256 digest: exactly 64 bytes of "0"-"9"
// and "a"-"f".
[[nodiscard]] bool sha256_valido(std::string_view sha256);

}  // namespace tovira
