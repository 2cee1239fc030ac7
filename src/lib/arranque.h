// The program's entry: reads the two address settings, picks the mode from
// the command line (a console test, or the window) and runs it.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// Runs the program; gives the process exit code.
int arrancar(int argc, char** argv);

}  // namespace tovira
