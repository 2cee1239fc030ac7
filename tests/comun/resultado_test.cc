// The propagation macros: a failure leaves the function with its text, a
// value comes out moved and the expression is evaluated once.
#include "comun/resultado.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tovira {
namespace {

Resultado<std::unique_ptr<int>> numero(bool bien, int* llamadas) {
  ++*llamadas;
  if (!bien) return fallo("no hay número");
  return std::make_unique<int>(7);
}

Resultado<void> paso(bool bien) {
  if (!bien) return fallo("el paso ha fallado");
  return {};
}

// Mixes both forms and a result of another value type.
Resultado<std::string> tarea(bool primero, bool segundo, int* llamadas, bool* llego_al_final) {
  std::unique_ptr<int> n = TOVIRA_INTENTAR(numero(primero, llamadas));
  TOVIRA_ASEGURAR(paso(segundo));
  *llego_al_final = true;
  return std::to_string(*n);
}

TEST(Resultado, LasMacrosPropaganElFalloOEntreganElValor) {
  struct Caso {
    bool primero, segundo;
    const char* esperado;  // the value, or the failure's text
    bool bien;
  };
  for (const Caso& c : {Caso{true, true, "7", true}, Caso{false, true, "no hay número", false},
                        Caso{true, false, "el paso ha fallado", false}}) {
    int llamadas = 0;
    bool llego = false;
    const auto r = tarea(c.primero, c.segundo, &llamadas, &llego);
    EXPECT_EQ(llamadas, 1);
    ASSERT_EQ(r.has_value(), c.bien);
    EXPECT_EQ(c.bien ? *r : r.error(), c.esperado);
    EXPECT_EQ(llego, c.bien);
  }
}

// A copy keeps what the result holds, also for a value type that the result
// itself converts to.
TEST(Resultado, UnaCopiaGuardaElValorOElFallo) {
  struct Caso {
    Resultado<bool> original;
    bool bien;
  };
  Caso casos[] = {{fallo("no"), false}, {false, true}, {true, true}};
  for (Caso& c : casos) {
    SCOPED_TRACE(c.bien ? "valor" : "fallo");
    Resultado<bool> copia(c.original);
    Resultado<bool> asignada = fallo("otro");
    asignada = c.original;
    for (const Resultado<bool>* r : {&copia, &asignada}) {
      ASSERT_EQ(r->has_value(), c.bien);
      EXPECT_EQ(c.bien ? std::to_string(**r) : r->error(), c.bien ? std::to_string(*c.original) : "no");
    }
  }
}

}  // namespace
}  // namespace tovira
