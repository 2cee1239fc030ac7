// The updater as one user runs it:
//
//   actualizar_como UID DOCUMENTO CLAVE PROGRAMA
//
// becomes UID (and its group) when it is another user (from root), checks
// the update document at DOCUMENTO with the base64 public key CLAVE for the
// program file PROGRAMA (running version 0.1.3), downloads and installs what
// it offers, and prints "<instalado>", "<nada>" or the failure's text.
#include <unistd.h>

#include "comun/en_hijo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actualizar/actualizador.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const auto usuario = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (!tovira::prueba::ser_usuario(usuario)) {
    std::printf("no se puede ser %u: %s", static_cast<unsigned>(usuario), std::strerror(errno));
    return 3;
  }
  using namespace tovira::actualizar;
  Ajustes ajustes;
  ajustes.direcciones.push_back(*tovira::url::Url::analizar(argv[2]));
  ajustes.clave_publica = argv[3];
  ajustes.version = "0.1.3";
  ajustes.programa = argv[4];
  auto actualizador = Actualizador::crear(ajustes);
  if (!actualizador) return std::printf("%s", actualizador.error().c_str()), 0;
  auto hay = actualizador->comprobar();
  if (!hay) return std::printf("%s", hay.error().c_str()), 0;
  if (!*hay) return std::printf("<nada>"), 0;
  auto instalado = actualizador->descargar_e_instalar(**hay, nullptr, nullptr);
  std::printf("%s", instalado ? "<instalado>" : instalado.error().c_str());
  return 0;
}
