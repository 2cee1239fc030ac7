// The file layer: a bounded read that never waits on what is not a file, and
// a whole-file replace that never writes through a link.
#include "comun/fichero.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using prueba::escribir;
using prueba::leer;

TEST(LeerFicheroRegular, SoloLeeFicherosYNuncaPasaDelTope) {
  prueba::CarpetaTemporal carpeta;
  const fs::path aqui = carpeta.ruta();
  escribir(aqui / "corto", "cuatro b");
  escribir(aqui / "largo", std::string(100, 'x'));
  fs::create_directory(aqui / "carpeta");
  ASSERT_EQ(::mkfifo((aqui / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", aqui / "cero");
  fs::create_symlink(aqui / "corto", aqui / "enlace");
  struct Caso {
    const char* nombre;
    std::uint64_t tope;
    std::string esperado;  // the content, or "error: " and the text
  };
  const std::vector<Caso> casos = {
      {"corto", 8, "cuatro b"},
      {"enlace", 8, "cuatro b"},  // a final link to a regular file is read
      {"largo", 99, "error: es más grande de lo que se espera (99 bytes)"},
      {"largo", 100, std::string(100, 'x')},
      {"carpeta", 100, "error: Is a directory"},
      {"fifo", 100, "error: no es un fichero normal"},
      {"cero", 100, "error: no es un fichero normal"},
      {"no-existe", 100, "error: No such file or directory"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const auto r = leer_fichero_regular(aqui / c.nombre, c.tope);
    EXPECT_EQ(r ? *r : "error: " + r.error(), c.esperado);
  }
}

TEST(ReemplazarEntero, LoQueHayEnLugarDelTemporalSeQuitaSinSeguirlo) {
  struct Caso {
    const char* nombre;
    std::function<void(const fs::path& nuevo, const fs::path& fuera)> preparar;
  };
  const std::vector<Caso> casos = {
      {"nada", [](const fs::path&, const fs::path&) {}},
      {"un temporal viejo", [](const fs::path& n, const fs::path&) { escribir(n, "a medias"); }},
      {"un enlace a un fichero de fuera", [](const fs::path& n, const fs::path& f) { fs::create_symlink(f, n); }},
      {"un FIFO", [](const fs::path& n, const fs::path&) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); }},
      {"una carpeta con algo dentro, y un enlace a fuera",
       [](const fs::path& n, const fs::path& f) {
         escribir(n / "algo", "x");
         fs::create_symlink(f, n / "enlace");
       }},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    prueba::CarpetaTemporal carpeta;
    const fs::path destino = carpeta.ruta() / "registro.json";
    const fs::path fuera = carpeta.ruta() / "ajeno";
    escribir(destino, "viejo");
    escribir(fuera, "no se toca");
    c.preparar(carpeta.ruta() / "registro.json.nuevo", fuera);
    const auto f = reemplazar_entero(destino, "nuevo", 0640);
    EXPECT_FALSE(f.has_value()) << (f ? texto_de_errno(f->error) : "");
    EXPECT_EQ(leer(destino), "nuevo");
    EXPECT_EQ(leer(fuera), "no se toca");
    EXPECT_FALSE(fs::exists(fs::symlink_status(carpeta.ruta() / "registro.json.nuevo")));
    EXPECT_EQ(fs::status(destino).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
}

TEST(ReemplazarEntero, UnFalloDiceEnQuePasoYConQueFichero) {
  prueba::CarpetaTemporal carpeta;
  // The folder is missing: the temporary file cannot be made.
  const fs::path sin_carpeta = carpeta.ruta() / "no" / "registro.json";
  auto f = reemplazar_entero(sin_carpeta, "x");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->paso, FalloDeReemplazo::Paso::escribir);
  EXPECT_EQ(f->ruta, carpeta.ruta() / "no" / "registro.json.nuevo");
  EXPECT_EQ(f->error, ENOENT);
  // A folder stands under the final name: the rename fails.
  fs::create_directories(carpeta.ruta() / "registro.json" / "dentro");
  f = reemplazar_entero(carpeta.ruta() / "registro.json", "x");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->paso, FalloDeReemplazo::Paso::renombrar);
  EXPECT_EQ(f->ruta, carpeta.ruta() / "registro.json");
  EXPECT_EQ(f->error, EISDIR);
}

// Where a link, a file or a FIFO stands in one of the program's own folders,
// a real folder takes its place; what a link pointed to is never touched.
TEST(AbrirCarpetaPropia, LoQueOcupaSuSitioSeQuitaComoTal) {
  prueba::CarpetaTemporal carpeta;
  escribir(carpeta.ruta() / "fuera" / "suyo.txt", "de otro");
  struct Caso {
    const char* nombre;
    std::function<void(const fs::path&)> poner;
  };
  const std::vector<Caso> casos = {
      {"nada", [](const fs::path&) {}},
      {"una carpeta con lo suyo", [](const fs::path& p) { escribir(p / "dentro", "se queda"); }},
      {"un fichero", [](const fs::path& p) { escribir(p, "x"); }},
      {"un FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"un enlace a una carpeta de fuera",
       [&](const fs::path& p) { fs::create_directory_symlink(carpeta.ruta() / "fuera", p); }},
      {"un enlace roto", [](const fs::path& p) { fs::create_symlink("no-existe", p); }},
  };
  const Descriptor raiz(abrir_carpeta(carpeta.ruta(), SiFalta::fallar).fd);
  int vez = 0;
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    const std::string nombre = "propia" + std::to_string(++vez);
    caso.poner(carpeta.ruta() / nombre);
    const Apertura abierta = abrir_carpeta_propia(raiz.get(), nombre);
    ASSERT_GE(abierta.fd, 0) << texto_de_errno(abierta.error);
    ::close(abierta.fd);
    EXPECT_FALSE(fs::is_symlink(carpeta.ruta() / nombre));
    EXPECT_TRUE(fs::is_directory(carpeta.ruta() / nombre));
  }
  EXPECT_EQ(leer(carpeta.ruta() / "propia2" / "dentro"), "se queda");
  EXPECT_EQ(leer(carpeta.ruta() / "fuera" / "suyo.txt"), "de otro");
}

// Four download jobs open the partial files' folder at once while a file
// stands there: each gets the one real folder, and none removes the folder
// (with what another job already put in it) that a neighbour made meanwhile.
TEST(AbrirCarpetaPropia, VariosALaVezSobreUnFicheroTienenLaMismaCarpeta) {
  prueba::CarpetaTemporal carpeta;
  const Descriptor raiz(abrir_carpeta(carpeta.ruta(), SiFalta::fallar).fd);
  for (int ronda = 0; ronda < 200; ++ronda) {
    SCOPED_TRACE(ronda);
    const std::string nombre = "parciales" + std::to_string(ronda);
    escribir(carpeta.ruta() / nombre, "x");
    std::vector<int> errores(4, 0);
    {
      std::vector<std::jthread> trabajos;
      for (std::size_t i = 0; i < errores.size(); ++i) {
        trabajos.emplace_back([&, i] {
          const Apertura abierta = abrir_carpeta_propia(raiz.get(), nombre);
          if (abierta.fd < 0) {
            errores[i] = abierta.error;
            return;
          }
          const Descriptor dentro(abierta.fd);
          const std::string suyo = "parcial" + std::to_string(i);
          const int fd = ::openat(dentro.get(), suyo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          errores[i] = fd < 0 ? errno : 0;
          if (fd >= 0) ::close(fd);
        });
      }
    }
    for (const int error : errores) ASSERT_EQ(error, 0) << texto_de_errno(error);
    std::vector<std::string> dentro;
    for (const auto& entrada : fs::directory_iterator(carpeta.ruta() / nombre)) dentro.push_back(entrada.path().filename());
    std::sort(dentro.begin(), dentro.end());
    ASSERT_EQ(dentro, (std::vector<std::string>{"parcial0", "parcial1", "parcial2", "parcial3"}));
  }
}

// A copy reads only a regular file, never through a final link, never more
// than its listed size + 1 bytes, and leaves nothing behind when it fails.
TEST(CopiarRegular, SoloDeUnFicheroYNuncaPasaDeSuTamano) {
  prueba::CarpetaTemporal carpeta;
  escribir(carpeta.ruta() / "fuera.txt", "de otro");
  struct Caso {
    const char* nombre;
    std::function<void(const fs::path&)> poner;
    std::uint64_t bytes;
    int error;
  };
  const std::vector<Caso> casos = {
      {"un fichero", [](const fs::path& p) { escribir(p, "contenido"); }, 9, 0},
      {"un fichero vacío", [](const fs::path& p) { escribir(p, ""); }, 0, 0},
      {"más largo de lo listado", [](const fs::path& p) { escribir(p, "contenido"); }, 8, EFBIG},
      {"más corto de lo listado", [](const fs::path& p) { escribir(p, "contenido"); }, 10, ENODATA},
      {"un FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 9, EINVAL},
      {"un enlace a un fichero", [&](const fs::path& p) { fs::create_symlink(carpeta.ruta() / "fuera.txt", p); }, 7,
       ELOOP},
      {"un enlace a /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 9, ELOOP},
      {"una carpeta", [](const fs::path& p) { fs::create_directory(p); }, 9, EISDIR},
  };
  const Descriptor raiz(abrir_carpeta(carpeta.ruta(), SiFalta::fallar).fd);
  int vez = 0;
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    const std::string origen = "origen" + std::to_string(++vez);
    const std::string destino = "destino" + std::to_string(vez);
    caso.poner(carpeta.ruta() / origen);
    // What stood at the target is replaced, never written through.
    fs::create_symlink(carpeta.ruta() / "fuera.txt", carpeta.ruta() / destino);
    std::string visto;
    const int error = copiar_regular(raiz.get(), origen.c_str(), raiz.get(), destino.c_str(), caso.bytes, 0750, {},
                                     [&](const char* d, std::size_t n) { visto.append(d, n); });
    EXPECT_EQ(error, caso.error) << texto_de_errno(error);
    EXPECT_EQ(leer(carpeta.ruta() / "fuera.txt"), "de otro");
    if (caso.error != 0) {
      // No copy at all: a source that cannot be read leaves the target as it was.
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(carpeta.ruta() / destino)));
      continue;
    }
    EXPECT_FALSE(fs::is_symlink(carpeta.ruta() / destino));
    EXPECT_EQ(leer(carpeta.ruta() / destino), leer(carpeta.ruta() / origen));
    EXPECT_EQ(visto, leer(carpeta.ruta() / origen));
    EXPECT_EQ(fs::status(carpeta.ruta() / destino).permissions(), fs::perms(0750));
  }

  // A cancel stops the copy between pieces, with nothing left.
  escribir(carpeta.ruta() / "grande", std::string(3 << 20, 'g'));
  const Cancelacion cancelacion = nueva_cancelacion();
  int piezas = 0;
  EXPECT_EQ(copiar_regular(raiz.get(), "grande", raiz.get(), "copia", 3 << 20, 0644, cancelacion,
                           [&](const char*, std::size_t) {
                             ++piezas;
                             cancelacion->store(true);
                           }),
            ECANCELED);
  EXPECT_EQ(piezas, 1);
  EXPECT_FALSE(fs::exists(carpeta.ruta() / "copia"));
}

// The executable's mode is given to the file itself, never through a link.
TEST(HacerEjecutableEn, SoloAlFicheroMismo) {
  prueba::CarpetaTemporal carpeta;
  escribir(carpeta.ruta() / "juego", "x");
  fs::permissions(carpeta.ruta() / "juego", fs::perms(0640));
  escribir(carpeta.ruta() / "fuera", "x");
  fs::permissions(carpeta.ruta() / "fuera", fs::perms(0644));
  fs::create_symlink(carpeta.ruta() / "fuera", carpeta.ruta() / "enlace");
  const Descriptor raiz(abrir_carpeta(carpeta.ruta(), SiFalta::fallar).fd);
  EXPECT_EQ(hacer_ejecutable_en(raiz.get(), "juego"), 0);
  EXPECT_EQ(fs::status(carpeta.ruta() / "juego").permissions(), fs::perms(0750));
  EXPECT_EQ(hacer_ejecutable_en(raiz.get(), "enlace"), ELOOP);
  EXPECT_EQ(fs::status(carpeta.ruta() / "fuera").permissions(), fs::perms(0644));
}

}  // namespace
}  // namespace tovira
