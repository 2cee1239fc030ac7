/*
 * Tests the launcher's startup helpers. These are: choosing a mode from the argument list, reading
 * a URL from an environment variable with a fallback, formatting a progress line, and finding the
 * test install root from the environment. A death test runs arrancar with a client factory that
 * always fails. Its message shows that SIGPIPE and SIGXFSZ are already ignored when the client is
 * made, and that the process exits with code 101 in every mode.
 */
#include "lanzador/arranque.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "lanzador/prueba_instalar.h"

namespace tovira {
namespace {

using lanzador::detalle::FabricaDeCliente;

TEST(Arranque, ElegirModo) {
  using V = std::vector<std::string>;
  struct Caso {
    V argumentos;
    Modo modo;
    std::optional<std::string> argumento;
  };
  // Flags match only whole and case-sensitive. --prueba-instalar wins over --prueba-addon wherever
  // it appears, even as argv[0]. The word right after the chosen flag becomes its argument, even
  // when it is empty or looks like a flag. A flag in last place leaves no argument.
  const std::vector<Caso> casos = {
      {{"tovira"}, Modo::ventana, std::nullopt},
      {{"tovira", "--prueba-instalar"}, Modo::prueba_instalar, std::nullopt},
      {{"tovira", "--prueba-instalar", "otro"}, Modo::prueba_instalar, "otro"},
      {{"tovira", "--prueba-instalar", ""}, Modo::prueba_instalar, ""},
      {{"tovira", "--prueba-instalar", "--prueba-addon"}, Modo::prueba_instalar, "--prueba-addon"},
      {{"tovira", "--prueba-addon", "x", "--prueba-instalar"}, Modo::prueba_instalar, std::nullopt},
      {{"tovira", "--prueba-addon"}, Modo::prueba_addon, std::nullopt},
      {{"tovira", "--prueba-addon", "Hola"}, Modo::prueba_addon, "Hola"},
      {{"tovira", "--PRUEBA-INSTALAR"}, Modo::ventana, std::nullopt},
      {{"tovira", "--prueba-instalar=selmora"}, Modo::ventana, std::nullopt},
      {{"--prueba-instalar"}, Modo::prueba_instalar, std::nullopt},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(::testing::PrintToString(caso.argumentos));
    const Eleccion e = elegir_modo(caso.argumentos);
    EXPECT_EQ(e.modo, caso.modo);
    EXPECT_EQ(e.argumento, caso.argumento);
  }
  // "selmora" is the fallback only when no argument came. An empty argument stays empty.
  EXPECT_EQ(juego_de_prueba(std::nullopt), "selmora");
  EXPECT_EQ(juego_de_prueba(""), "");
  EXPECT_EQ(juego_de_prueba("otro"), "otro");
}

TEST(Arranque, DireccionesDeEntorno) {
  const url::Url por_defecto = direccion_catalogo_por_defecto();
  EXPECT_EQ(por_defecto.esquema(), "https");
  EXPECT_EQ(por_defecto.ruta(), "/descargas/escritorio/catalogo.json");
  EXPECT_EQ(direccion_addons_por_defecto().ruta(), "/api/addons");

  struct Caso {
    const char* valor;  // nullptr: unset
    std::string esperada;
  };
  const std::vector<Caso> casos = {
      {nullptr, por_defecto.texto()},
      {"", por_defecto.texto()},
      {"catalogo.json", por_defecto.texto()},
      {"mal\xff", por_defecto.texto()},
      {"http://127.0.0.1:8080/c.json", "http://127.0.0.1:8080/c.json"},
      {"HTTP://Ejemplo.COM", "http://ejemplo.com/"},
      {"file:///tmp/c.json", "file:///tmp/c.json"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.valor ? caso.valor : "(sin definir)");
    // Overwrite 1 replaces the value left by the previous case. The variable is unset after the
    // loop so no later test sees it.
    if (caso.valor) ::setenv("TOVIRA_PRUEBA_DIRECCION", caso.valor, 1);
    else ::unsetenv("TOVIRA_PRUEBA_DIRECCION");
    EXPECT_EQ(direccion_de_entorno("TOVIRA_PRUEBA_DIRECCION", por_defecto).texto(), caso.esperada);
  }
  ::unsetenv("TOVIRA_PRUEBA_DIRECCION");
}

// What a signal's disposition is where the client is made.
std::string disposicion(int senal) {
  struct sigaction actual {};
  if (::sigaction(senal, nullptr, &actual) != 0) return "?";
  // Any handler other than SIG_IGN, including a caught one, is reported as "por defecto".
  return actual.sa_handler == SIG_IGN ? "ignorada" : "por defecto";
}

TEST(ArranqueDeathTest, SinClienteSeParaEnCualquierModo) {
  // The threadsafe style re-runs the test binary for the child instead of forking the current,
  // possibly threaded, process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The failing client reports what it finds: by the time the first thing
  // that may start threads runs, both write signals are already ignored.
  const FabricaDeCliente sin_cliente = []() -> Resultado<Cliente> {
    return fallo("cliente http: sin TLS (SIGPIPE " + disposicion(SIGPIPE) + ", SIGXFSZ " + disposicion(SIGXFSZ) + ")");
  };
  const std::vector<std::vector<std::string>> casos = {
      {"tovira", "--prueba-instalar"},
      {"tovira", "--prueba-addon", "HolaSelmora"},
      {"tovira"},
  };
  // Taking each vector by value gives writable strings whose data() pointers stay valid while argv
  // is in use. argv ends in nullptr, as main's does.
  for (std::vector<std::string> argumentos : casos) {
    SCOPED_TRACE(::testing::PrintToString(argumentos));
    std::vector<char*> argv;
    for (std::string& a : argumentos) argv.push_back(a.data());
    argv.push_back(nullptr);
    // One line, no "ERROR: " of the console tests, and no window.
    // The stop ends the process inside the call: no exit code comes back.
    EXPECT_EXIT((void)lanzador::detalle::arrancar(static_cast<int>(argumentos.size()), argv.data(), sin_cliente),
                ::testing::ExitedWithCode(101),
                "^cliente http: sin TLS \\(SIGPIPE ignorada, SIGXFSZ ignorada\\)\n$");
  }
}

TEST(PruebaInstalar, LineaDeProgreso) {
  // Byte counts are shown in units of 1048576: 5242880 gives 5.0, 125829120 gives 120.0, and
  // 1572864 per second gives 1.5 MB/s.
  Progreso p{"selmora", "descargando", 5242880, 125829120, 1572864.0, 3, 40};
  EXPECT_EQ(linea_de_progreso(p), "  descargando      5.0 /   120.0 MB · 3/40 ficheros · 1.5 MB/s");
  // An empty phase still keeps its padding, so the numbers stay in the same columns.
  Progreso vacio{"selmora", "", 0, 0, 0.0, 0, 0};
  EXPECT_EQ(linea_de_progreso(vacio), "                   0.0 /     0.0 MB · 0/0 ficheros · 0.0 MB/s");
  // The product is computed in unsigned long long so it does not overflow. The long phase and the
  // wide number push the columns right rather than being cut.
  Progreso largo{"x", "una-fase-muy-larga", 1048576ull * 12345678, 0, 0.0, 1, 2};
  EXPECT_EQ(linea_de_progreso(largo), "  una-fase-muy-larga 12345678.0 /     0.0 MB · 1/2 ficheros · 0.0 MB/s");
}

// TOVIRA_RAIZ wins even when set to empty. Next comes XDG_DATA_HOME with "Tovira Games/Juegos"
// below it. With neither set, the result is that path under the current folder.
TEST(PruebaInstalar, RaizDeLaPrueba) {
  ::setenv("TOVIRA_RAIZ", "/r/Juegos", 1);
  EXPECT_EQ(raiz_de_prueba(), std::filesystem::path("/r/Juegos"));
  ::setenv("TOVIRA_RAIZ", "", 1);
  EXPECT_EQ(raiz_de_prueba(), std::filesystem::path(""));
  ::unsetenv("TOVIRA_RAIZ");
  ::setenv("XDG_DATA_HOME", "/datos", 1);
  EXPECT_EQ(raiz_de_prueba(), std::filesystem::path("/datos/Tovira Games/Juegos"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(raiz_de_prueba(), std::filesystem::path("./Tovira Games/Juegos"));
}

}  // namespace
}  // namespace tovira
