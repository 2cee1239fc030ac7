// Each folder an install or a download fills is flushed to the disk once:
// every folder of the new build is on the disk before anything names it,
// and none is flushed twice (on a deep tree each flush of a folder costs a
// commit of the file system's journal).
#include <gtest/gtest.h>

#include <map>

#include "instalar/descarga.h"
#include "instalar/instalacion.h"
#include "instalar/juego_de_prueba.h"
#include "instalar/orden_de_disco.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using Identidad = std::pair<dev_t, ino_t>;

// Every folder below `carpeta`, itself included, by identity, with its path.
std::map<Identidad, std::string> carpetas_de(const fs::path& carpeta) {
  std::map<Identidad, std::string> carpetas{{prueba::disco::identidad(carpeta.string()), "."}};
  for (const auto& e : fs::recursive_directory_iterator(carpeta)) {
    if (e.is_directory() && !e.is_symlink()) {
      carpetas.emplace(prueba::disco::identidad(e.path().string()), fs::relative(e.path(), carpeta).string());
    }
  }
  return carpetas;
}

// How many times each of `carpetas` was flushed while `hacer` ran; other
// folders are not counted.
std::map<std::string, int> asentadas(const std::map<Identidad, std::string>& carpetas,
                                     const std::vector<prueba::disco::Paso>& pasos) {
  std::map<std::string, int> veces;
  for (const auto& [identidad, ruta] : carpetas) veces[ruta] = 0;
  for (const auto& p : pasos) {
    if (p.que != prueba::disco::Paso::Que::asentar) continue;
    if (const auto c = carpetas.find({p.dispositivo, p.nodo}); c != carpetas.end()) ++veces[c->second];
  }
  return veces;
}

std::map<std::string, int> todas_una_vez(const std::map<Identidad, std::string>& carpetas) {
  std::map<std::string, int> veces;
  for (const auto& [identidad, ruta] : carpetas) veces[ruta] = 1;
  return veces;
}

// A fresh install and an update that keeps some files (linked in the copy
// phase, their folders made there), moves one and fetches the rest: each
// folder of the build, deep ones and the version folder itself included,
// is flushed exactly once, whichever phase made it.
TEST(Asentado, UnaInstalacionAsientaCadaCarpetaDeLaVersionUnaVez) {
  prueba::JuegoDePrueba juego;
  prueba::RegistroDeAvisos avisos;
  const Fichero ejecutable = juego.fichero("bin/juego", "ejecutable");
  const Fichero hondo = juego.fichero("a/b/c/d/e/hondo.pak", "hondo");
  const Fichero hermano = juego.fichero("a/b/x/hermano.pak", "hermano");
  const Fichero arriba = juego.fichero("arriba.txt", "arriba");
  const Fichero nuevo = juego.fichero("a/b/c/nuevo/n.pak", "nuevo");
  const Fichero movido = juego.fichero("otra/parte/y/hondo.pak", "hondo");
  struct Caso {
    const char* nombre;
    Indice indice;
  };
  const std::vector<Caso> casos = {
      {"instalación nueva", prueba::indice_de("uno", 1, {ejecutable, hondo, hermano, arriba})},
      {"actualización", prueba::indice_de("uno", 2, {ejecutable, hermano, nuevo, movido, arriba})},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    prueba::disco::recoger();
    prueba::disco::grabar = true;
    const auto r = instalar_version(juego.raiz(), c.indice, juego.ejecucion(avisos.avisador(), nueva_cancelacion()));
    prueba::disco::grabar = false;
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto carpetas = carpetas_de(juego.raiz() / "uno" / ("v" + std::to_string(c.indice.codigo)));
    EXPECT_EQ(asentadas(carpetas, prueba::disco::recoger()), todas_una_vez(carpetas));
  }
}

// A download on its own (as a repair makes it) flushes the folders on the
// way to its files itself, each once, before it answers.
TEST(Asentado, UnaDescargaSolaAsientaSusCarpetasUnaVez) {
  prueba::JuegoDePrueba juego;
  const std::vector<Fichero> ficheros = {juego.fichero("a/b/c/uno.pak", "uno"), juego.fichero("a/b/dos.pak", "dos"),
                                         juego.fichero("a/z/tres.pak", "tres"), juego.fichero("cuatro", "cuatro"),
                                         juego.fichero("a/b/c/cinco.pak", "uno")};
  const fs::path destino = juego.temporal() / "destino";
  prueba::disco::recoger();
  prueba::disco::grabar = true;
  const auto r = bajar_y_colocar(ficheros, destino, juego.ejecucion(nullptr, nueva_cancelacion()),
                                 crear_progreso("uno"));
  prueba::disco::grabar = false;
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto carpetas = carpetas_de(destino);
  EXPECT_EQ(asentadas(carpetas, prueba::disco::recoger()), todas_una_vez(carpetas));
}

}  // namespace
}  // namespace tovira
