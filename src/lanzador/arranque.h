// The program's entry: reads the two address settings, picks the mode from
// the command line (a console test, or the window) and runs it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "red/cliente_http.h"
#include "url/url.h"

namespace tovira {

// The maker's built-in addresses (the host is a build setting).
url::Url direccion_catalogo_por_defecto();
url::Url direccion_addons_por_defecto();

// The address in the variable `variable` when it is set, valid text and an
// absolute URL; otherwise `por_defecto`, without a message.
url::Url direccion_de_entorno(const char* variable, const url::Url& por_defecto);

// Which console test the command line asks for, and its argument.
enum class Modo { ventana, prueba_instalar, prueba_addon };
struct Eleccion {
  Modo modo = Modo::ventana;
  std::optional<std::string> argumento;  // the element after the switch
};
// "--prueba-instalar" anywhere (whole element, exact) wins over
// "--prueba-addon"; the element after the first such switch, if any, is its
// argument, taken unchanged.
Eleccion elegir_modo(const std::vector<std::string>& argumentos);

// Runs the program; gives the process exit code. Before anything else, and
// so before any thread exists, SIGPIPE and SIGXFSZ are ignored: a write to a
// closed pipe or past the file size limit then fails with its error (EPIPE,
// EFBIG) where the caller can report it, instead of killing the process.
// Programs that the launcher starts get the default dispositions back.
//
// When the HTTP client cannot be built (in every mode) the program stops:
// its text ("cliente http: {cause}") as one line on standard error, exit
// code 101, as for the other fatal stops of start-up.
[[nodiscard]] int arrancar(int argc, char** argv);

namespace lanzador::detalle {

using FabricaDeCliente = std::function<Resultado<Cliente>()>;

// `arrancar` with the client made by `crear_cliente`, so that a failing
// client can be tried.
[[nodiscard]] int arrancar(int argc, char** argv, const FabricaDeCliente& crear_cliente);

}  // namespace lanzador::detalle

}  // namespace tovira
