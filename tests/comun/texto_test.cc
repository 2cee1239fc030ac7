#include "comun/texto.h"

#include <gtest/gtest.h>

#include <string>

namespace tovira {
namespace {

const std::string r = "\xEF\xBF\xBD";

struct CasoSaneado {
  std::string entrada, salida;
};

const CasoSaneado casos_saneado[] = {
    {"abc", "abc"},
    {"\xC3\xB1", "\xC3\xB1"},
    {"\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE"},
    {"\xC3", r},
    {"\xE2\x86", r},  // a truncated sequence is one replacement
    {"\xE2\x86x", r + "x"},
    {"\xED\xA0\x80", r + r + r},          // surrogate
    {"\xC0\xAF", r + r},                  // overlong
    {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    {"\x80", r},
    // The edges of the narrowed second-byte ranges.
    {"\xED\x9F\xBF", "\xED\x9F\xBF"},              // U+D7FF
    {"\xEE\x80\x80", "\xEE\x80\x80"},              // U+E000
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},      // U+10FFFF
    {"\xE0\x9F\xBF", r + r + r},                   // three bytes, overlong
    {"\xE0\xA0\x80", "\xE0\xA0\x80"},              // U+0800, the shortest three-byte form
    {"\xF0\x8F\xBF\xBF", r + r + r + r},           // four bytes, overlong
    {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},      // U+10000
    {"\xF5\x80\x80\x80", r + r + r + r},           // a byte that starts nothing
    {"a\xF0\x9F\x98" "b", "a" + r + "b"},          // four bytes cut short by ASCII
    {"\xC3\xB1\xC3", "\xC3\xB1" + r},              // cut at the end after a good one
};

TEST(Utf8Saneado, CadaSecuenciaRotaDaUnReemplazo) {
  for (const CasoSaneado& c : casos_saneado) {
    SCOPED_TRACE(c.entrada);
    EXPECT_EQ(utf8_saneado(c.entrada), c.salida);
  }
}

// Validity and repair are one rule: a text is valid exactly when the repair
// leaves it as it is, and what the repair gives is always valid.
TEST(Utf8Saneado, ValidoEsLoQueElSaneadoDejaIgual) {
  for (const CasoSaneado& c : casos_saneado) {
    SCOPED_TRACE(c.entrada);
    EXPECT_EQ(es_utf8_valido(c.entrada), c.entrada == c.salida);
    EXPECT_TRUE(es_utf8_valido(c.salida));
  }
  EXPECT_TRUE(es_utf8_valido(""));
}

TEST(TextoDeRuta, ReemplazaLosBytesQueNoSonTexto) {
  EXPECT_EQ(texto_de_ruta("/juegos/Selmora/ñ"), "/juegos/Selmora/ñ");
  EXPECT_EQ(texto_de_ruta(std::filesystem::path("/juegos/\xFF" "a/\xC3")), "/juegos/" + r + "a/" + r);
}

TEST(ReglasAscii, SoloALaZCambianYLosDemasBytesQuedan) {
  EXPECT_EQ(minusculas_ascii("AbZ-@[`{ 09"), "abz-@[`{ 09");
  // "Á" is C3 81: neither byte may move, or the text stops being UTF-8.
  EXPECT_EQ(minusculas_ascii("\xC3\x81RBOL \xC3\xA1"), "\xC3\x81rbol \xC3\xA1");
  EXPECT_TRUE(es_ascii("Hola, 127 ~\x7F"));
  EXPECT_FALSE(es_ascii("caf\xC3\xA9"));
  EXPECT_FALSE(es_ascii(std::string("\x80", 1)));
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(es_digito(c), b >= '0' && b <= '9');
    EXPECT_EQ(es_letra_ascii(c), (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'));
  }
}

TEST(ReglasAscii, IgualYEmpiezaSinMayusculasSoloPliegaLetras) {
  struct Caso {
    std::string a, b;
    bool iguales;
  };
  const Caso casos[] = {
      {"Transfer-Encoding", "transfer-encoding", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"abc", "abcd", false},
      // Bytes one bit 0x20 apart that are not letters stay apart.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\x01", "!", false},
      // Non-ASCII letters are not folded: "É" and "é" differ.
      {"\xC3\x89", "\xC3\xA9", false},
      {"\xC3\xA9", "\xC3\xA9", true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(igual_sin_mayusculas(c.a, c.b), c.iguales);
    EXPECT_EQ(igual_sin_mayusculas(c.b, c.a), c.iguales);
    EXPECT_EQ(empieza_sin_mayusculas(c.a + "!resto", c.b), c.iguales);
  }
  EXPECT_TRUE(empieza_sin_mayusculas("Location: /x", "location:"));
  EXPECT_FALSE(empieza_sin_mayusculas("Loc", "location:"));
  EXPECT_TRUE(empieza_sin_mayusculas("<!doctype html>", "<!DOCTYPE HTML"));
}

TEST(ReglasHex, CifrasDeAmbasCajasYSuValor) {
  const std::string minusculas = "0123456789abcdef", mayusculas = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    const auto en_minusculas = minusculas.find(c), en_mayusculas = mayusculas.find(c);
    const bool cifra = b != 0 && (en_minusculas != std::string::npos || en_mayusculas != std::string::npos);
    ASSERT_EQ(es_hex(c), cifra);
    if (cifra) {
      EXPECT_EQ(valor_hex(c), static_cast<int>(en_minusculas != std::string::npos ? en_minusculas : en_mayusculas));
    }
  }
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(cifra_hex(v), minusculas[v]);
    EXPECT_EQ(cifra_hex(v, Letras::mayusculas), mayusculas[v]);
    EXPECT_EQ(cifra_hex(v + 0x30), minusculas[v]);  // only the low four bits count
  }
}

TEST(Sha256Valido, SesentaYCuatroCifrasEnMinusculas) {
  const std::string bueno = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Caso {
    std::string texto;
    bool valido;
  };
  const Caso casos[] = {
      {bueno, true},
      {std::string(64, '0'), true},
      {std::string(64, 'f'), true},
      {bueno.substr(1), false},
      {bueno + "0", false},
      {"", false},
      {"E" + bueno.substr(1), false},
      {"g" + bueno.substr(1), false},
      {bueno.substr(0, 63) + " ", false},
      {std::string(63, '0') + std::string(1, '\0'), false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(sha256_valido(c.texto), c.valido);
  }
}

}  // namespace
}  // namespace tovira
