// The file layer: a bounded read that never waits on what is not a file, and
// a whole-file replace that never writes through a link.
#include "comun/fichero.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "comun/carpeta_temporal.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;

void escribir(const fs::path& ruta, const std::string& texto) {
  std::ofstream(ruta, std::ios::binary | std::ios::trunc) << texto;
}

std::string leer(const fs::path& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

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

}  // namespace
}  // namespace tovira
