// What a program reads of itself:
//
//   en_marcha BORRAR [ARGUMENTOS...]
//
// deletes the file BORRAR first unless it is empty (its own file, say), then
// prints its program file and each of its own arguments (argv[0] first),
// every one ended by '\0', as the platform layer reads them.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "plataforma/procesos.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (argv[1][0] != '\0' && ::unlink(argv[1]) != 0) return 3;
  const auto programa = tovira::plataforma::programa_en_marcha();
  std::string salida = (programa ? programa->string() : programa.error()) + '\0';
  for (const std::string& a : tovira::plataforma::argumentos_en_marcha()) salida += a + '\0';
  return std::fwrite(salida.data(), 1, salida.size(), stdout) == salida.size() ? 0 : 4;
}
