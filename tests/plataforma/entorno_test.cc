/*
 * Tests the environment layer: the platform name, the strict UTF-8 check es_utf8_valido, and
 * leer_variable and leer_variable_en_bruto, which read one variable as validated text or as raw
 * bytes. One table of byte strings drives both the direct check and a round trip through setenv,
 * so the two must agree case by case.
 */
#include "plataforma/entorno.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "comun/texto.h"
#include "plataforma/entorno_temporal.h"
#include "plataforma/plataforma.h"

namespace tovira::plataforma {
namespace {

using prueba::VariableTemporal;

TEST(Plataforma, NombreDeEstaConstruccion) { EXPECT_EQ(nombre_plataforma, "linux"); }

struct CasoUtf8 {
  const char* nombre;
  std::string bytes;
  bool valido;
};

// The valid rows sit at the edges of each encoded length and of the surrogate gap. The invalid
// rows cover overlong forms, surrogates, code points above U+10FFFF, a start byte 0xF5 and
// sequences cut short, whether at the end or by ASCII.
const CasoUtf8 kCasosUtf8[] = {
    {"ascii", "/home/ana", true},
    {"vacío", "", true},
    {"dos bytes", "Documentos de \xC3\xA1ngel", true},
    {"tres bytes, U+20AC", "\xE2\x82\xAC", true},
    {"último antes de los sustitutos, U+D7FF", "\xED\x9F\xBF", true},
    {"primero tras los sustitutos, U+E000", "\xEE\x80\x80", true},
    {"U+FFFF", "\xEF\xBF\xBF", true},
    {"cuatro bytes, U+1F600", "\xF0\x9F\x98\x80", true},
    {"el máximo, U+10FFFF", "\xF4\x8F\xBF\xBF", true},
    {"byte de continuación suelto", "a\x80", false},
    {"byte 0xFF", "\xFF", false},
    {"inicio 0xC0 (siempre largo de más)", "\xC0\xAF", false},
    {"inicio 0xC1 (siempre largo de más)", "\xC1\xBF", false},
    {"tres bytes largo de más", "\xE0\x9F\xBF", false},
    {"cuatro bytes largo de más", "\xF0\x8F\xBF\xBF", false},
    {"sustituto alto U+D800", "\xED\xA0\x80", false},
    {"sustituto bajo U+DFFF", "\xED\xBF\xBF", false},
    {"por encima de U+10FFFF", "\xF4\x90\x80\x80", false},
    {"inicio 0xF5", "\xF5\x80\x80\x80", false},
    {"secuencia cortada al final", "ab\xE2\x82", false},
    {"secuencia cortada por ASCII", "\xE2\x82x", false},
    {"cuatro bytes cortados", "\xF0\x9F\x98", false},
};

TEST(Entorno, Utf8Estricto) {
  for (const auto& caso : kCasosUtf8) {
    SCOPED_TRACE(caso.nombre);
    EXPECT_EQ(es_utf8_valido(caso.bytes), caso.valido);
  }
}

// The same table through the environment: setenv stores the raw bytes, and
// only valid UTF-8 comes back as text; the raw read gives every value.
TEST(Entorno, ValorNoUnicodeCuentaComoSinDefinir) {
  for (const auto& caso : kCasosUtf8) {
    SCOPED_TRACE(caso.nombre);
    VariableTemporal variable("TOVIRA_PRUEBA_ENTORNO", caso.bytes);
    const auto leida = leer_variable("TOVIRA_PRUEBA_ENTORNO");
    if (caso.valido) {
      ASSERT_TRUE(leida.has_value());
      EXPECT_EQ(*leida, caso.bytes);
    } else {
      EXPECT_FALSE(leida.has_value());
    }
    // The raw read gives back the stored bytes whether or not they are valid, so only
    // leer_variable filters.
    EXPECT_EQ(leer_variable_en_bruto("TOVIRA_PRUEBA_ENTORNO"), std::optional<std::string>(caso.bytes));
  }
}

TEST(Entorno, SinDefinirYNombresQueNoNombranNada) {
  VariableTemporal sin_definir("TOVIRA_PRUEBA_AUSENTE", std::nullopt);
  EXPECT_EQ(leer_variable("TOVIRA_PRUEBA_AUSENTE"), std::nullopt);
  EXPECT_EQ(leer_variable_en_bruto("TOVIRA_PRUEBA_AUSENTE"), std::nullopt);

  // "A=B" must not find a variable A whose value starts with "B=".
  VariableTemporal trampa("TOVIRA_PRUEBA_A", "B=valor");
  // An empty name, one containing '=', and one with an embedded NUL must all find nothing from
  // both readers. The length 17 keeps "\0X" in the string; read as a C string, it would otherwise
  // name TOVIRA_PRUEBA_A.
  for (const std::string& nombre : {std::string(""), std::string("TOVIRA_PRUEBA_A=B"),
                                   std::string("TOVIRA_PRUEBA_A\0X", 17)}) {
    SCOPED_TRACE(nombre);
    EXPECT_EQ(leer_variable(nombre), std::nullopt);
    EXPECT_EQ(leer_variable_en_bruto(nombre), std::nullopt);
  }
  // The plain name still reads the whole value, with its '=' intact.
  EXPECT_EQ(leer_variable("TOVIRA_PRUEBA_A"), std::optional<std::string>("B=valor"));
}

}  // namespace
}  // namespace tovira::plataforma
