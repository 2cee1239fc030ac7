// The running-game guard's check as one user sees it:
//
//   mirar_como UID CARPETA [--sin-ocultos]
//
// becomes UID (and its group) when it is another user (from root), asks
// `carpeta_en_uso` about CARPETA and prints "<libre>" or "{ruta} ({causa})".
// Root reads every process's entries; a player does not, which is the view
// the guard must judge from.
#include <unistd.h>

#include "comun/en_hijo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plataforma/detalle/carpeta_en_uso.h"
#include "plataforma/procesos.h"

int main(int argc, char** argv) {
  // A fourth argument "--sin-ocultos": the caller has made sure that the
  // process table shows every process (a PID namespace of its own).
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "--sin-ocultos") == 0)) return 2;
  const auto usuario = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (!tovira::prueba::ser_usuario(usuario)) {
    std::printf("no se puede ser %u: %s", static_cast<unsigned>(usuario), std::strerror(errno));
    return 3;
  }
  const auto en_uso = argc == 4 ? tovira::plataforma::detalle::buscar_uso(argv[2], tovira::plataforma::detalle::Ocultos::ninguno)
                                : tovira::plataforma::carpeta_en_uso(argv[2]);
  if (en_uso) {
    std::printf("%s (%s)", en_uso->ruta.c_str(), en_uso->causa.c_str());
  } else {
    std::printf("<libre>");
  }
  return 0;
}
