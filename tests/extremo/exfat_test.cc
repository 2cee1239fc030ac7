// The console install test with the games root on an exFAT file system
// (through FUSE on a loop device), where many players keep their games: no
// ":" in names, no exchange of two folders, no hard or symbolic links, so the
// rename-aside and the copy fallbacks run together.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "extremo/montaje.h"
#include "extremo/plantados.h"

namespace tovira::prueba {
namespace {

namespace fs = std::filesystem;

// Short names for the two build codes that the rows below name again and again.
constexpr auto vieja = version_vieja;
constexpr auto nueva = version_nueva;

// Where a traced run writes its trace: beside the row's outside folder.
fs::path traza(const Lugar& l) { return l.fuera.string() + ".traza"; }

// Each row becomes one instance of the suite; its `clave` becomes the instance's test name (see
// the generator below), so every key must be unique and made only of letters, digits and
// underscores.
std::vector<Fila> filas() {
  return {
      {.clave = "Instalar", .nombre = "a fresh install"},
      {.clave = "Actualizar", .nombre = "an update", .partida = Partida::instalada_la_vieja, .codigo = nueva},
      {.clave = "Reinstalar", .nombre = "a reinstall", .partida = Partida::instalada_la_vieja},
      {.clave = "ActualizarSobreUnTrabajoConBytesMalos",
       .nombre = "an update over a work folder with wrong bytes of the right size",
       .partida = Partida::instalada_la_vieja,
       .codigo = nueva,
       .plantar =
           [](const Lugar& l) {
             // Leaves the new build's work folder as an earlier run might: datos/x with other
             // bytes than the old build's, and a file the index does not list.
             escribir_fichero(l.trabajo(nueva) / "datos/x", otros_bytes(l.contenido(vieja, "datos/x")));
             escribir_fichero(l.trabajo(nueva) / "basura.txt", "basura");
           }},
      {.clave = "ActualizarConUnaVersionSinRegistro",
       .nombre = "an update over an unrecorded folder of the new code",
       .partida = Partida::instalada_la_vieja,
       .codigo = nueva,
       .plantar =
           [](const Lugar& l) {
             // A version folder of the new code that no record names, holding a changed datos/z
             // and the old build's launcher script.
             escribir_fichero(l.version(nueva) / "datos/z", otros_bytes(l.contenido(nueva, "datos/z")));
             escribir_fichero(l.version(nueva) / "selmora.sh", l.contenido(vieja, "selmora.sh"));
           }},
      {.clave = "ReinstalarConUnaViejaDeAntes",
       .nombre = "a reinstall beside an old build set aside by an earlier run",
       .partida = Partida::instalada_la_vieja,
       .plantar = [](const Lugar& l) { escribir_fichero(l.juego / "v3.vieja" / "datos/x", "de antes"); }},
      {.clave = "ReinstalarTrasUnaMuerteEntreLosDosRenombres",
       .nombre = "a reinstall after a kill between the two renames of a switch without exchange",
       .partida = Partida::instalada_la_vieja,
       .plantar = [](const Lugar& l) { fs::rename(l.version(vieja), l.juego / "v3.vieja"); }},
      {.clave = "DosGrafiasDeUnaCarpeta",
       .nombre = "an index that spells one folder two ways (Datos/w, datos/x)",
       .codigo = version_con_dos_grafias},
      {.clave = "SigmasYSigmaFinalDeUnaCarpeta",
       .nombre = "an index that spells one folder ΗΧΟΣ and ηχοσ (one folder where σ, ς and Σ are one)",
       .codigo = version_con_sigmas},
      {.clave = "BasuraQueSoloElPlegadoJunta",
       .nombre = "junk ǅ beside the stored Ǆ that the listed ǆ opens (exFAT keeps ǅ apart)",
       .codigo = version_con_sigmas,
       .plantar =
           [](const Lugar& l) {
             // The stored spelling Ǆ is made first, then junk under ǅ, a third spelling that this
             // file system keeps apart from Ǆ.
             fs::create_directories(l.trabajo(version_con_sigmas) / "Ǆ");
             escribir_fichero(l.trabajo(version_con_sigmas) / "ǅ" / "basura", "basura");
           },
       .ademas =
           [](const Lugar& l, const std::vector<std::string>&) {
             // symlink_status, so even a dangling link named ǅ in the installed build counts as
             // left-over junk.
             EXPECT_FALSE(fs::exists(fs::symlink_status(l.version(version_con_sigmas) / "ǅ")));
             // The index's spelling ǆ must reach the folder stored as Ǆ.
             EXPECT_TRUE(fs::exists(l.version(version_con_sigmas) / "ǆ" / "w"));
           }},
      {.clave = "FicheroYCarpetaDeUnNombre",
       .nombre = "an index with a file datos/Lista and a folder datos/lista/ is refused before anything is written",
       .codigo = version_con_fichero_y_carpeta,
       .salida = 1,
       .texto =
           [](const Lugar&) {
             // Compared word for word with the program's message, so any change to that wording
             // breaks this row.
             return std::string("un fichero y una carpeta tendrían el mismo nombre en el índice: datos/Lista y datos/lista/");
           },
       .ademas =
           [](const Lugar& l, const std::vector<std::string>& pedidos) {
             // A refusal before anything is written: no request in `pedidos` and no
             // instalado.json.
             EXPECT_TRUE(pedidos.empty());
             EXPECT_FALSE(fs::exists(l.juego / "instalado.json"));
           }},
      {.clave = "ReinstalarSobreCopiasDeUnaMuerte",
       .nombre = "a reinstall over the right copies a killed reinstall left: each is flushed before the record",
       .partida = Partida::instalada_la_vieja,
       .plantar =
           [](const Lugar& l) {
             // Without strace the flushes cannot be seen, so the row is skipped.
             if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace to see the flushes";
             // Right copies of every file of the old build, placed in its work folder as a killed
             // reinstall leaves them.
             for (const auto& [ruta, bytes] : l.contenidos->at(vieja)) escribir_fichero(l.trabajo(vieja) / ruta, bytes);
           },
       .delante = [](const Lugar& l) -> std::vector<std::string> {
         // strace follows child processes (-f), keeps quiet about attaches and exits (-qq),
         // records only fsync and fdatasync, and with -y prints each descriptor as fd</path>.
         return {"/usr/bin/strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync", "-o", traza(l).string()};
       },
       .ademas =
           [](const Lugar& l, const std::vector<std::string>&) {
             // Because -y prints each path followed by ">", finding "<work path>>" in the trace
             // shows a flush on that copy, e.g. fsync(5</…/datos/x>).
             const std::string t = leer(traza(l));
             for (const auto& [ruta, bytes] : l.contenidos->at(vieja)) {
               const std::string nombre = (l.trabajo(vieja) / ruta).string() + ">";
               EXPECT_NE(t.find(nombre), std::string::npos) << ruta << " was kept without a flush:\n" << t;
             }
           }},
  };
}

class PlantadosEnExfat : public Plantados, public ::testing::WithParamInterface<Fila> {
 protected:
  void SetUp() override {
    Plantados::SetUp();
    // A fatal failure in the base SetUp ends it here, before any mount is tried.
    if (HasFatalFailure()) return;
    fs::create_directories(carpeta() / "exfat");
    // The image is 64 << 20 = 67,108,864 bytes (64 MiB).
    auto montado = Montaje::exfat(carpeta() / "exfat.img", carpeta() / "exfat", 64 << 20);
    // The result holds a reason string when no mount could be made; the test is then skipped
    // rather than failed.
    if (auto* por_que = std::get_if<std::string>(&montado)) GTEST_SKIP() << "no exFAT mount on this machine: " << *por_que;
    montaje_ = std::move(std::get<std::unique_ptr<Montaje>>(montado));
  }
  // Unmounted before the test's folder goes, also after a failure.
  void TearDown() override { montaje_.reset(); }

  // Owns the mount; resetting it unmounts.
  std::unique_ptr<Montaje> montaje_;
};

// The games root is a Juegos folder inside the mounted exFAT file system, so every rename and copy
// of the run happens there.
TEST_P(PlantadosEnExfat, SeInstalaEnteroEnUnaRaizExfat) { probar(GetParam(), montaje_->punto() / "Juegos"); }

// Each test's name comes from its row's `clave`.
INSTANTIATE_TEST_SUITE_P(Filas, PlantadosEnExfat, ::testing::ValuesIn(filas()),
                         [](const ::testing::TestParamInfo<Fila>& fila) { return fila.param.clave; });

}  // namespace
}  // namespace tovira::prueba
