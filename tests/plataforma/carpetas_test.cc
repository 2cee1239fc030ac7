/*
 * Tests how carpeta_datos_locales and carpeta_documentos_usuario find the user's data and
 * documents folders from HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and a user-dirs.dirs file. The
 * fixture makes a fresh temporary root with a home "ana" that holds an empty .config. It unsets
 * both XDG variables for each test and removes the root afterwards. Each test sets HOME through
 * poner_home, then walks a table of cases, setting one variable or file per case before it calls
 * the function under test. Results are compared as native path strings, so a trailing slash makes
 * a difference.
 */
#include "plataforma/carpetas.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <optional>
#include <string>

#include "comun/ficheros_prueba.h"
#include "plataforma/entorno_temporal.h"

namespace tovira::plataforma {
namespace {

namespace fs = std::filesystem;
using prueba::VariableTemporal;

// A temporary HOME with no XDG variables set; everything is put back after.
class CarpetasConocidas : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string plantilla = (fs::temp_directory_path() / "tovira-carpetas-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place and returns null on failure, so on success the
    // string holds the created folder's name; the assertion ends SetUp before raiz_ could be left
    // empty.
    ASSERT_NE(::mkdtemp(plantilla.data()), nullptr);
    raiz_ = plantilla;
    home_ = raiz_ / "ana";
    fs::create_directories(home_ / ".config");
  }
  void TearDown() override {
    std::error_code error;
    // The error_code overload keeps TearDown from throwing when removal fails.
    fs::remove_all(raiz_, error);
  }

  void escribir_user_dirs(const fs::path& carpeta, const std::string& texto) {
    prueba::escribir(carpeta / "user-dirs.dirs", texto);
  }

  fs::path raiz_;
  fs::path home_;
  // These unset the XDG variables when the fixture is built and put back their earlier values when
  // it is destroyed, so no test sees the caller's settings.
  VariableTemporal data_home_{"XDG_DATA_HOME", std::nullopt};
  VariableTemporal config_home_{"XDG_CONFIG_HOME", std::nullopt};
  // HOME is left untouched until a test calls poner_home. emplace destroys the previous holder
  // first, which restores the earlier value before the new one is read and set, so the original
  // HOME comes back when the fixture ends.
  std::optional<VariableTemporal> home_variable_;
  void poner_home(const std::optional<std::string>& valor) { home_variable_.emplace("HOME", valor); }
};

// Only an absolute, valid UTF-8 XDG_DATA_HOME is used, spaces included; an empty, relative or
// non-UTF-8 value falls back to HOME/.local/share.
TEST_F(CarpetasConocidas, DatosLocales) {
  poner_home(home_.string());
  const std::string por_defecto = (home_ / ".local/share").string();
  struct Caso {
    const char* nombre;
    std::optional<std::string> xdg_data_home;
    std::string esperada;
  } casos[] = {
      {"sin XDG_DATA_HOME", std::nullopt, por_defecto},
      {"absoluta", "/srv/datos de ana", "/srv/datos de ana"},
      {"vacía", "", por_defecto},
      {"relativa", "datos/ana", por_defecto},
      {"no es Unicode", "/srv/\xFF", por_defecto},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // This holder sets the case's value for one iteration only and restores the unset state before
    // the next case.
    VariableTemporal variable("XDG_DATA_HOME", caso.xdg_data_home);
    const auto carpeta = carpeta_datos_locales();
    ASSERT_TRUE(carpeta.has_value()) << carpeta.error();
    EXPECT_EQ(carpeta->native(), caso.esperada);
  }
}

// Every unusable HOME gives the same prefixed message from both functions: an empty value counts
// as undefined, and a relative one is quoted in «» inside the message.
TEST_F(CarpetasConocidas, SinHomeUsableFallaConTextoClaro) {
  const std::string prefijo = "no se encuentra la carpeta personal: la variable de entorno HOME ";
  struct Caso {
    const char* nombre;
    std::optional<std::string> home;
    std::string texto;
  } casos[] = {
      {"sin definir", std::nullopt, prefijo + "no está definida"},
      {"vacía", "", prefijo + "no está definida"},
      {"no es Unicode", "/home/\xFF", prefijo + "no es texto Unicode válido"},
      {"relativa", "home/ana", prefijo + "no es una ruta absoluta («home/ana»)"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    poner_home(caso.home);
    const auto datos = carpeta_datos_locales();
    ASSERT_FALSE(datos.has_value());
    EXPECT_EQ(datos.error(), caso.texto);
    const auto documentos = carpeta_documentos_usuario();
    ASSERT_FALSE(documentos.has_value());
    EXPECT_EQ(documentos.error(), caso.texto);
  }
  // Folders that do not depend on HOME are still found without it.
  poner_home(std::nullopt);
  // With HOME unset, an absolute XDG value is still enough on its own.
  VariableTemporal data_home("XDG_DATA_HOME", "/srv/datos");
  EXPECT_EQ(carpeta_datos_locales().value_or("?").native(), "/srv/datos");
  VariableTemporal config_home("XDG_CONFIG_HOME", (raiz_ / "config").string());
  escribir_user_dirs(raiz_ / "config", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  EXPECT_EQ(carpeta_documentos_usuario().value_or("?").native(), "/srv/docs");
  // An entry that needs $HOME expanded gives an error here, not the default folder, because HOME
  // is missing.
  escribir_user_dirs(raiz_ / "config", "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n");
  EXPECT_FALSE(carpeta_documentos_usuario().has_value());
}

TEST_F(CarpetasConocidas, DocumentosSegunUserDirs) {
  poner_home(home_.string());
  const std::string h = home_.string();
  const std::string por_defecto = h + "/Documents";
  struct Caso {
    const char* nombre;
    std::optional<std::string> fichero;  // nothing: no user-dirs.dirs at all
    std::string esperada;
  } casos[] = {
      {"sin fichero", std::nullopt, por_defecto},
      {"fichero vacío", "", por_defecto},
      {"como lo escribe el sistema",
       "# This file is written by xdg-user-dirs-update\n"
       "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n",
       h + "/Documentos"},
      {"absoluta con barra final", "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n", "/srv/docs"},
      {"solo $HOME", "XDG_DOCUMENTS_DIR=\"$HOME\"\n", h},
      {"$HOME con barra", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", h},
      {"sin salto de línea final", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", h + "/Docs"},
      {"fin de línea CRLF", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\r\n", h + "/Docs"},
      {"blancos alrededor del =", "  XDG_DOCUMENTS_DIR =\t\"$HOME/Docs\"\n", h + "/Docs"},
      {"escapes de comillas dobles", "XDG_DOCUMENTS_DIR=\"$HOME/Mis \\\"docs\\\" \\\\ \\$x \\`y\\` \\n\"\n",
       h + "/Mis \"docs\" \\ $x `y` \\n"},
      {"no Unicode", "XDG_DOCUMENTS_DIR=\"$HOME/\xFF\"\n", por_defecto},
      {"gana la última línea válida",
       "XDG_DOCUMENTS_DIR=\"$HOME/Primera\"\nXDG_DOCUMENTS_DIR=\"/srv/segunda\"\nXDG_DOCUMENTS_DIR=\"relativa\"\n",
       "/srv/segunda"},
      {"comentada", "# XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", por_defecto},
      {"otro nombre que empieza igual", "XDG_DOCUMENTS_DIRS=\"$HOME/Docs\"\n", por_defecto},
      {"relativa", "XDG_DOCUMENTS_DIR=\"Docs\"\n", por_defecto},
      {"sin comillas", "XDG_DOCUMENTS_DIR=$HOME/Docs\n", por_defecto},
      {"comillas sin cerrar", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\n", por_defecto},
      {"otra variable", "XDG_DOCUMENTS_DIR=\"$HOME/$CARPETA\"\n", por_defecto},
      {"$HOME seguido de letras", "XDG_DOCUMENTS_DIR=\"$HOMEDIR/Docs\"\n", por_defecto},
      {"orden del shell", "XDG_DOCUMENTS_DIR=\"$HOME/`id`\"\n", por_defecto},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    std::error_code error;
    // Each case starts with no file at all; the error_code overload tolerates the file being
    // absent already.
    fs::remove(home_ / ".config/user-dirs.dirs", error);
    if (caso.fichero) escribir_user_dirs(home_ / ".config", *caso.fichero);
    const auto carpeta = carpeta_documentos_usuario();
    ASSERT_TRUE(carpeta.has_value()) << carpeta.error();
    EXPECT_EQ(carpeta->native(), caso.esperada);
  }
}

// An absolute XDG_CONFIG_HOME replaces ~/.config completely: with no file there the result is the
// default, not the file in ~/.config. A relative value is ignored.
TEST_F(CarpetasConocidas, DocumentosBuscaElFicheroEnXdgConfigHome) {
  poner_home(home_.string());
  escribir_user_dirs(home_ / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/EnPunto\"\n");
  escribir_user_dirs(raiz_ / "config", "XDG_DOCUMENTS_DIR=\"$HOME/EnXdg\"\n");
  struct Caso {
    const char* nombre;
    std::optional<std::string> xdg_config_home;
    std::string esperada;
  } casos[] = {
      {"sin XDG_CONFIG_HOME", std::nullopt, (home_ / "EnPunto").string()},
      {"absoluta", (raiz_ / "config").string(), (home_ / "EnXdg").string()},
      {"absoluta sin fichero", (raiz_ / "vacia").string(), (home_ / "Documents").string()},
      {"relativa", "config", (home_ / "EnPunto").string()},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    VariableTemporal variable("XDG_CONFIG_HOME", caso.xdg_config_home);
    EXPECT_EQ(carpeta_documentos_usuario().value_or("?").native(), caso.esperada);
  }
}

// The settings file is read only when it is a regular file: a FIFO there
// would otherwise hold the window's add-on commands until someone writes to it.
TEST_F(CarpetasConocidas, DocumentosSinUserDirsQueSeaUnFicheroNormal) {
  poner_home(home_.string());
  const fs::path ajustes = home_ / ".config" / "user-dirs.dirs";
  struct Caso {
    const char* nombre;
    std::function<void()> poner;
  } casos[] = {
      {"una FIFO", [&] { ASSERT_EQ(::mkfifo(ajustes.c_str(), 0600), 0); }},
      {"una carpeta", [&] { fs::create_directories(ajustes); }},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // Clears the FIFO or folder left by the previous case.
    fs::remove_all(ajustes);
    caso.poner();
    // The call runs on another thread with a deadline, so a blocking open shows up as a test
    // failure instead of a hung run.
    auto carpeta = std::async(std::launch::async, [] { return carpeta_documentos_usuario(); });
    if (carpeta.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on user-dirs.dirs";
      // Opening the FIFO for writing releases a reader blocked in open; closing it ends the read.
      // Without this, get() would wait forever.
      std::ofstream(ajustes) << "\n";  // lets the blocked read end
    }
    EXPECT_EQ(carpeta.get().value_or("?").native(), (home_ / "Documents").string());
  }
}

}  // namespace
}  // namespace tovira::plataforma
