// A launcher that starts one game the way `jugar` does and ends at once, so
// that a test meets a running game whose launcher is gone (closed, killed, or
// started again since). Arguments: the executable, then its working folder.
#include <cstdio>

#include "plataforma/procesos.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto iniciado = tovira::plataforma::iniciar_programa(argv[1], {}, argv[2]);
  if (!iniciado) {
    std::fprintf(stderr, "%s\n", iniciado.error().c_str());
    return 1;
  }
  return 0;
}
