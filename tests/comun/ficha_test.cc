// What the file layer tells of an entry of an open folder or of an open
// descriptor: a link as itself or followed, nothing opened, and the same file
// told apart from another one put under its name.
#include "comun/fichero/ficha.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;

// What a row expects: the errno (0 for facts told), or the kind and size.
enum class Clase { fallo, regular, carpeta, enlace, fifo };

Clase clase_de(const Ficha& f) {
  if (!f) return Clase::fallo;
  if (S_ISREG(f.datos.st_mode)) return Clase::regular;
  if (S_ISDIR(f.datos.st_mode)) return Clase::carpeta;
  if (S_ISLNK(f.datos.st_mode)) return Clase::enlace;
  if (S_ISFIFO(f.datos.st_mode)) return Clase::fifo;
  return Clase::fallo;
}

TEST(FichaEn, DiceLaEntradaComoEsOLoQueSigueUnEnlaceEnLosSitiosDelJugador) {
  prueba::CarpetaTemporal carpeta;
  const fs::path aqui = carpeta.ruta();
  prueba::escribir(aqui / "cuatro", "1234");
  fs::create_directory(aqui / "dentro");
  ASSERT_EQ(::mkfifo((aqui / "fifo").c_str(), 0600), 0);
  fs::create_symlink("cuatro", aqui / "a_fichero");
  fs::create_symlink("dentro", aqui / "a_carpeta");
  fs::create_symlink("nada", aqui / "a_nada");
  const Apertura raiz = abrir_carpeta(aqui, SiFalta::fallar);
  ASSERT_TRUE(raiz);

  struct Caso {
    const char* nombre;
    SiEnlace final;
    Clase clase;
    int error = 0;
  };
  const std::vector<Caso> casos = {
      {"cuatro", SiEnlace::rechazar, Clase::regular},
      {"dentro", SiEnlace::rechazar, Clase::carpeta},
      {"fifo", SiEnlace::rechazar, Clase::fifo},  // told, never opened, so never waited on
      {"a_fichero", SiEnlace::rechazar, Clase::enlace},
      {"a_fichero", SiEnlace::reemplazar, Clase::enlace},  // a mode of the program's own places
      {"a_fichero", SiEnlace::seguir, Clase::regular},
      {"a_carpeta", SiEnlace::seguir_o_reemplazar, Clase::carpeta},
      {"a_nada", SiEnlace::rechazar, Clase::enlace},
      {"a_nada", SiEnlace::seguir, Clase::fallo, ENOENT},
      {"falta", SiEnlace::rechazar, Clase::fallo, ENOENT},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.nombre) + " " + std::to_string(static_cast<int>(c.final)));
    const Ficha f = ficha_en({raiz.get(), c.nombre}, c.final);
    EXPECT_EQ(f.error, c.error);
    EXPECT_EQ(clase_de(f), c.clase);
    EXPECT_EQ(f.es_carpeta(), c.clase == Clase::carpeta);
    EXPECT_EQ(f.es_regular(), c.clase == Clase::regular);
    EXPECT_EQ(f.es_regular_de(4), c.clase == Clase::regular);
    EXPECT_FALSE(f.es_regular_de(3));
  }
}

TEST(FichaDe, DistingueElFicheroAbiertoDeOtroPuestoConSuNombre) {
  prueba::CarpetaTemporal carpeta;
  const fs::path aqui = carpeta.ruta();
  prueba::escribir(aqui / "viejo", "v");
  prueba::escribir(aqui / "nuevo", "nn");
  const Apertura raiz = abrir_carpeta(aqui, SiFalta::fallar);
  ASSERT_TRUE(raiz);
  const Apertura abierto = abrir_en({raiz.get(), "viejo"}, O_RDONLY);
  ASSERT_TRUE(abierto);

  const Ficha de_abierto = ficha_de(abierto.get());
  ASSERT_TRUE(de_abierto);
  EXPECT_TRUE(de_abierto.es_regular_de(1));
  EXPECT_TRUE(de_abierto.mismo_fichero(ficha_en({raiz.get(), "viejo"})));
  EXPECT_FALSE(de_abierto.mismo_fichero(ficha_en({raiz.get(), "nuevo"})));

  // Another file under the name: the open one is no longer what it names.
  ASSERT_FALSE(renombrar_en({raiz.get(), "nuevo"}, {raiz.get(), "viejo"}));
  EXPECT_FALSE(de_abierto.mismo_fichero(ficha_en({raiz.get(), "viejo"})));
  // Nor is a name that is gone, or a descriptor that is not open.
  EXPECT_FALSE(de_abierto.mismo_fichero(ficha_en({raiz.get(), "nuevo"})));
  const Ficha cerrado = ficha_de(-1);
  EXPECT_EQ(cerrado.error, EBADF);
  EXPECT_FALSE(cerrado.mismo_fichero(cerrado));
}

}  // namespace
}  // namespace tovira
