// publicar: turns a folder of game files into a published build under a web
// root (see opciones.cc for the usage text). Exit codes: 0 published or usage
// shown, 1 the publication failed, 2 a bad command line.
#include <iostream>
#include <string_view>
#include <vector>

#include "publicar/opciones.h"
#include "publicar/publicacion.h"

int main(int argc, char** argv) {
  using namespace tovira::publicar;
  std::vector<std::string_view> argumentos(argv + 1, argv + argc);
  auto orden = leer_opciones(argumentos);
  if (!orden) {
    std::cerr << "publicar: " << orden.error() << "\n" << uso();
    return 2;
  }
  if (std::holds_alternative<Ayuda>(*orden)) {
    std::cout << uso();
    return 0;
  }
  const Publicacion& p = std::get<Publicacion>(*orden);
  auto hecho = publicar(p);
  if (!hecho) {
    std::cerr << "publicar: " << hecho.error() << "\n";
    return 1;
  }
  std::cout << "publicado " << p.id << " " << p.codigo << " para " << p.plataforma << ": "
            << hecho->indice.ficheros.size() << " ficheros, " << hecho->indice.bytes << " bytes, " << hecho->objetos
            << " objetos (" << hecho->objetos_nuevos << " nuevos, " << hecho->enlazados << " enlazados)\n"
            << "catálogo: " << hecho->ruta_catalogo.string() << "\n"
            << "versión: " << hecho->ruta_version.string() << "\n"
            << "índice: " << hecho->ruta_indice.string() << "\n";
  return 0;
}
