#include "actualizar/actualizador.h"
#include "lanzador/arranque.h"

int main(int argc, char** argv) {
  // Before any thread: the environment is changed here.
  tovira::actualizar::recordar_reinicio();
  return tovira::arrancar(argc, argv);
}
