// Many files of one content on a file system that allows few names per file:
// the program takes the place of the system's linkat and refuses, as the file
// system does at its limit (EMLINK), a link to a file that already has
// `tope` names. The install, the update and the repair must then make one
// copy per limit reached, not one per later file, and every name of each
// file must stay inside the version folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "instalar/instalacion.h"
#include "instalar/juego_de_prueba.h"
#include "instalar/reparacion.h"

namespace tovira::prueba::enlaces {
inline std::atomic<nlink_t> tope{0};  // 0: the system's own limit
inline std::atomic<int> negados{0};   // links refused for the limit
}  // namespace tovira::prueba::enlaces

extern "C" int linkat(int carpeta, const char* nombre, int otra, const char* nuevo, int banderas) {
  namespace e = tovira::prueba::enlaces;
  struct stat datos {};
  if (const nlink_t tope = e::tope.load(); tope != 0 &&
      ::fstatat(carpeta, nombre, &datos, (banderas & AT_SYMLINK_FOLLOW) != 0 ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
      datos.st_nlink >= tope) {
    ++e::negados;
    errno = EMLINK;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, carpeta, nombre, otra, nuevo, banderas));
}

namespace tovira {
namespace {

namespace fs = std::filesystem;
using prueba::leer;

constexpr nlink_t tope = 3;
constexpr int iguales = 10;
// The files one limit leaves: ceil(iguales / tope).
constexpr int ficheros_llenos = (iguales + static_cast<int>(tope) - 1) / static_cast<int>(tope);

class TopeDeEnlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    prueba::enlaces::tope = tope;
    prueba::enlaces::negados = 0;
  }
  void TearDown() override { prueba::enlaces::tope = 0; }

  // A build of game "uno": an executable of its own and `iguales` files of
  // one content.
  Indice build(std::uint64_t codigo, std::string_view ejecutable) {
    std::vector<Fichero> ficheros{juego_.fichero("juego.bin", ejecutable)};
    for (int i = 0; i < iguales; ++i) ficheros.push_back(juego_.fichero("iguales/" + std::to_string(i), "lo mismo"));
    return prueba::indice_de("uno", codigo, std::move(ficheros));
  }
  Resultado<Instalado> instalar(const Indice& indice) {
    return instalar_version(juego_.raiz(), indice, juego_.ejecucion(avisos_.avisador(), nueva_cancelacion()));
  }

  // Checks the identical files of `version`: each holds its content; the
  // names share as few files as the limit allows; every name of those files
  // is one of them (none lies elsewhere); and each limit was met once (the
  // last file holds the rest).
  void comprobar(const std::string& version) {
    const fs::path carpeta = juego_.raiz() / "uno" / version / "iguales";
    std::map<ino_t, std::pair<nlink_t, int>> por_fichero;  // names it has, names here
    for (int i = 0; i < iguales; ++i) {
      const fs::path ruta = carpeta / std::to_string(i);
      SCOPED_TRACE(ruta.string());
      EXPECT_EQ(leer(ruta), "lo mismo");
      struct stat datos {};
      ASSERT_EQ(::lstat(ruta.c_str(), &datos), 0);
      ASSERT_TRUE(S_ISREG(datos.st_mode));
      auto& [nombres, aqui] = por_fichero[datos.st_ino];
      nombres = datos.st_nlink;
      ++aqui;
    }
    EXPECT_EQ(por_fichero.size(), static_cast<std::size_t>(ficheros_llenos));
    for (const auto& [nodo, cuenta] : por_fichero) {
      EXPECT_LE(cuenta.first, tope) << "inode " << nodo;
      EXPECT_EQ(cuenta.first, static_cast<nlink_t>(cuenta.second)) << "inode " << nodo << " has a name elsewhere";
    }
    EXPECT_EQ(prueba::enlaces::negados.exchange(0), ficheros_llenos - 1);
  }

  prueba::JuegoDePrueba juego_;
  prueba::RegistroDeAvisos avisos_;
};

TEST_F(TopeDeEnlaces, CadaLimiteCuestaUnaCopiaAlInstalarActualizarYReparar) {
  // The install fetches the content once and places the other files from
  // it: every limit reached turns into one copy that the next ones link from.
  const Indice v1 = build(1, "ejecutable 1");
  const auto instalado = instalar(v1);
  ASSERT_TRUE(instalado.has_value()) << instalado.error();
  EXPECT_EQ(juego_.peticiones(), 2u);
  {
    SCOPED_TRACE("install");
    comprobar("v1");
  }

  // The update links the unchanged files from the installed one, which is
  // already at its limit: the first copy in the work folder takes over.
  juego_.servidor().borrar_registro();
  const Indice v2 = build(2, "ejecutable 2");
  const auto actualizado = instalar(v2);
  ASSERT_TRUE(actualizado.has_value()) << actualizado.error();
  EXPECT_EQ(juego_.peticiones(), 1u);  // only the new executable
  {
    SCOPED_TRACE("update");
    comprobar("v2");
  }

  // A repair places the files it fetched again the same way, in the
  // version folder itself.
  juego_.servidor().borrar_registro();
  for (int i = 0; i < iguales; ++i) fs::remove(juego_.raiz() / "uno" / "v2" / "iguales" / std::to_string(i));
  const auto reparado =
      reparar_version(juego_.raiz(), "uno", juego_.ejecucion(avisos_.avisador(), nueva_cancelacion()));
  ASSERT_TRUE(reparado.has_value()) << reparado.error();
  EXPECT_EQ(juego_.peticiones(), 1u);
  {
    SCOPED_TRACE("repair");
    comprobar("v2");
  }
}

}  // namespace
}  // namespace tovira
