#include "lanzador/arranque.h"

int main(int argc, char** argv) { return tovira::arrancar(argc, argv); }
