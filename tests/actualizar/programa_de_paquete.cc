// A small program that carries the build's version note, as every program
// file of the launcher does: the updater's tests sign it (with the version
// they need written into its note) as a package for this machine. Run, it
// prints its version and the restart's note it was given:
//   "{version} {TOVIRA_ACTUALIZADO_A or -}"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "actualizar/paquete.h"

int main() {
  const char* nota = std::getenv("TOVIRA_ACTUALIZADO_A");
  std::printf("%s %s\n", std::string(tovira::actualizar::version_en_marcha()).c_str(), nota ? nota : "-");
  return 0;
}
