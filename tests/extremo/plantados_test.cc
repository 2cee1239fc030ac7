// The console install test over games roots where something stood before the
// run: the program's own folders (work folders, the partial files' folder)
// holding links, FIFOs, junk and wrong bytes, and installed builds holding
// links and special files. Only checked bytes may get a name in the game
// folder, and nothing outside the root may change.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <variant>
#include <filesystem>
#include <string>
#include <vector>

#include "extremo/plantados.h"
#include "instalar/descarga.h"

namespace tovira::prueba {
namespace {

namespace fs = std::filesystem;

// Short aliases for the rows below.
constexpr auto vieja = version_vieja;
constexpr auto nueva = version_nueva;

// Sets or clears the immutable flag, which even root cannot write or remove
// through; false when it cannot.
bool inmutable(const fs::path& ruta, bool si) {
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO's open from waiting for a writer;
  // read-only access is enough for the flag calls.
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  int banderas = 0;
  // The current flags are read first, so only the immutable bit changes.
  bool hecho = ::ioctl(fd, FS_IOC_GETFLAGS, &banderas) == 0;
  banderas = si ? (banderas | FS_IMMUTABLE_FL) : (banderas & ~FS_IMMUTABLE_FL);
  // The set is not attempted when the read failed; setting the flag also needs
  // CAP_LINUX_IMMUTABLE.
  hecho = hecho && ::ioctl(fd, FS_IOC_SETFLAGS, &banderas) == 0;
  ::close(fd);
  return hecho;
}

// prlimit sets the program's soft and hard limits on open files to 1024; "--" ends prlimit's
// options.
std::vector<std::string> con_1024_descriptores(const Lugar&) { return {"prlimit", "--nofile=1024:1024", "--"}; }

std::vector<Fila> filas() {
  return {
      {.clave = "ActualizarTrasUnCambioCortadoDeLaInstalada",
       .nombre = "an update after a kill between the two renames of a reinstall of the installed build",
       .partida = Partida::instalada_la_vieja,
       .codigo = nueva,
       .plantar =
           [](const Lugar& l) {
             // A copy of the installed build in its work folder, with the installed folder renamed
             // aside, is the state a reinstall reaches between its two renames.
             fs::copy(l.version(vieja), l.trabajo(vieja), fs::copy_options::recursive);
             fs::rename(l.version(vieja), l.juego / "v3.vieja");
           },
       .ademas =
           [](const Lugar& l, const std::vector<std::string>& pedidos) {
             // The run completes the cut switch first, so the update copies
             // from the installed build and fetches only what build 4 adds.
             std::vector<std::string> nuevos = {l.objeto(nueva, "datos/z"), l.objeto(nueva, "selmora.sh")};
             std::vector<std::string> vistos = pedidos;
             // Both lists are sorted so request order does not matter, while a repeated fetch
             // still fails the comparison.
             std::sort(nuevos.begin(), nuevos.end());
             std::sort(vistos.begin(), vistos.end());
             EXPECT_EQ(vistos, nuevos);
             EXPECT_FALSE(fs::exists(l.juego / "v3.vieja"));
           }},
      {.clave = "EnlaceEnElTrabajoDeLaActualizacion",
       .nombre = "the update's work folder holds a link to an outside folder",
       .partida = Partida::instalada_la_vieja,
       .codigo = nueva,
       .plantar = [](const Lugar& l) { enlazar(l.trabajo(nueva) / "datos", l.fuera); }},
      {.clave = "CarpetaInstaladaEnlazadaPorElJugador",
       .nombre = "a folder of the installed build is a link the player made",
       .partida = Partida::instalada_la_vieja,
       .plantar =
           [](const Lugar& l) {
             fs::remove_all(l.version(vieja) / "datos");
             // jugador holds the right x and y of build 3, so the bytes through the link are
             // correct and no file counts as broken.
             enlazar(l.version(vieja) / "datos", l.fuera / "jugador");
           }},
      {.clave = "CarpetaInstaladaEnlazadaConUnFicheroDanado",
       .nombre = "a folder of the installed build links to a player's folder where one file is damaged",
       .partida = Partida::instalada_la_vieja,
       .plantar =
           [](const Lugar& l) {
             fs::remove_all(l.version(vieja) / "datos");
             enlazar(l.version(vieja) / "datos", l.fuera / "jugador");
             // The check finds this x damaged and fetches it again, yet fuera must keep the
             // damaged bytes, since the snapshot is taken after planting.
             escribir_fichero(l.fuera / "jugador" / "x", otros_bytes(l.contenido(vieja, "datos/x")));
           },
       .rotos = 1},
      {.clave = "VersionSinRegistroConBytesMalosYEnlaces",
       .nombre = "an unrecorded folder of the code holds wrong bytes of the right sizes and links out",
       .plantar =
           [](const Lugar& l) {
             for (const std::string ruta : {"datos/x", "datos/y"}) {
               // Right sizes with other bytes: only a check of the contents tells them apart.
               escribir_fichero(l.version(vieja) / ruta, otros_bytes(l.contenido(vieja, ruta)));
             }
             // The link targets in fuera also have the right sizes and other bytes.
             enlazar(l.version(vieja) / "selmora.sh", l.fuera / "selmora.sh");
             enlazar(l.version(vieja) / "leeme.txt", l.fuera / "leeme.txt");
           }},
      {.clave = "TrabajoConBytesMalosYEnlaces",
       .nombre = "the update's work folder holds wrong bytes of the right sizes and links out",
       .partida = Partida::instalada_la_vieja,
       .codigo = nueva,
       .plantar =
           [](const Lugar& l) {
             // Build 4's datos/x has build 3's bytes, so the inverted copy has exactly the size
             // the update expects.
             escribir_fichero(l.trabajo(nueva) / "datos/x", otros_bytes(l.contenido(vieja, "datos/x")));
             enlazar(l.trabajo(nueva) / "datos/y", l.fuera / "y");
             enlazar(l.trabajo(nueva) / "leeme.txt", l.fuera / "leeme.txt");
             enlazar(l.trabajo(nueva) / "selmora.sh", l.fuera / "selmora.sh");
           }},
      {.clave = "EjecutableDelTrabajoEnlazadoAUnoBueno",
       .nombre = "the work folder's executable links to an outside file with its very bytes",
       .plantar = [](const Lugar& l) { enlazar(l.trabajo(vieja) / "selmora.sh", l.fuera / "bueno.sh"); }},
      {.clave = "TrabajoEnlazadoAFuera",
       .nombre = "the work folder is a link to an outside folder",
       .plantar = [](const Lugar& l) { enlazar(l.trabajo(vieja), l.fuera / "vacia"); }},
      {.clave = "TrabajoQueEsUnFichero",
       .nombre = "the work folder is a file",
       .plantar = [](const Lugar& l) { escribir_fichero(l.trabajo(vieja), "no es una carpeta"); }},
      {.clave = "TuberiaYDevZeroEnLaInstalada",
       .nombre = "the installed build holds a FIFO and a link to /dev/zero",
       .partida = Partida::instalada_la_vieja,
       .codigo = nueva,
       .plantar =
           [](const Lugar& l) {
             // Reading a FIFO with no writer waits forever, and /dev/zero never ends, so a run
             // that reads either without checking what it is hangs until the 30-second limit.
             hacer_tuberia(l.version(vieja) / "datos/x");
             enlazar(l.version(vieja) / "datos/y", "/dev/zero");
           }},
      {.clave = "TuberiaYDevZeroEnLaInstaladaEnOtroSistema",
       .nombre = "the installed build on another file system holds a FIFO and a link to /dev/zero",
       .partida = Partida::instalada_la_vieja,
       .instalada = Instalada::en_otro_sistema,
       .codigo = nueva,
       .plantar =
           [](const Lugar& l) {
             // Planted after the move to the tmpfs, so they lie where linking fails and copying is
             // used.
             hacer_tuberia(l.version(vieja) / "datos/x");
             enlazar(l.version(vieja) / "datos/y", "/dev/zero");
           }},
      {.clave = "BasuraTuberiasYParcialesDeAntes",
       .nombre = "the work folder holds junk, a FIFO and a partial file of the earlier layout",
       .plantar =
           [](const Lugar& l) {
             escribir_fichero(l.trabajo(vieja) / "basura.txt", "basura");
             escribir_fichero(l.trabajo(vieja) / "vacia/mas.txt", "más basura");
             hacer_tuberia(l.trabajo(vieja) / "datos/tubo");
             // A 1000-byte prefix of x under a ".part" name, beside junk, a FIFO and a stray file
             // in the partial files' folder.
             escribir_fichero(l.trabajo(vieja) / "datos/x.part", l.contenido(vieja, "datos/x").substr(0, 1000));
             escribir_fichero(l.parciales(vieja) / "basura", "basura");
           }},
      {.clave = "CarpetaConNombreDeParcial",
       .nombre = "a folder stands at a partial file's name",
       .plantar = [](const Lugar& l) { escribir_fichero(l.parcial(vieja, "datos/x") / "dentro", "algo"); }},
      {.clave = "FicheroDondeVanLosParciales",
       .nombre = "a file stands where the partial files' folder goes",
       .plantar = [](const Lugar& l) { escribir_fichero(l.parciales(vieja), "no es una carpeta"); }},
      {.clave = "TuberiaDondeVanLosParciales",
       .nombre = "a FIFO stands where the partial files' folder goes",
       .plantar = [](const Lugar& l) { hacer_tuberia(l.parciales(vieja)); }},
      {.clave = "ParcialesEnlazadosAFuera",
       .nombre = "the partial files' folder is a link to an outside folder",
       .plantar = [](const Lugar& l) { enlazar(l.parciales(vieja), l.fuera / "vacia"); }},
      {.clave = "BasuraMasHondaQueLosDescriptores",
       .nombre = "junk 1,500 folders deep in the work folder, with the common limit of 1,024 descriptors",
       .plantar = [](const Lugar& l) { hacer_arbol_hondo(l.trabajo(vieja) / "basura", 1500); },
       .delante = con_1024_descriptores},
      {.clave = "BasuraMasHondaQueLosDescriptoresEnLosParciales",
       .nombre = "junk 1,500 folders deep in the partial files' folder, with 1,024 descriptors",
       .plantar =
           [](const Lugar& l) {
             // A real 1000-byte partial of x sits beside the deep junk.
             escribir_fichero(l.parcial(vieja, "datos/x"), l.contenido(vieja, "datos/x").substr(0, 1000));
             hacer_arbol_hondo(l.parciales(vieja) / "basura", 1500);
           },
       .delante = con_1024_descriptores},
      {.clave = "VersionViejaMasHondaQueLosDescriptores",
       .nombre = "an old version folder holding a tree 1,500 folders deep, with 1,024 descriptors",
       .plantar = [](const Lugar& l) { hacer_arbol_hondo(l.juego / "v2", 1500); },
       .delante = con_1024_descriptores},
      {.clave = "ParcialEnteroConModoDeOtro",
       .nombre = "a whole right partial file, set-user-id and world-writable",
       .plantar =
           [](const Lugar& l) {
             escribir_fichero(l.parcial(vieja, "datos/x"), l.contenido(vieja, "datos/x"));
             // 06777 adds set-user-id, set-group-id and write for everyone; the final check wants
             // installed files at 0644 or 0755, so those modes must not carry over.
             ASSERT_EQ(::chmod(l.parcial(vieja, "datos/x").c_str(), 06777), 0);
             escribir_fichero(l.parcial(vieja, "selmora.sh"), l.contenido(vieja, "selmora.sh"));
             ASSERT_EQ(::chmod(l.parcial(vieja, "selmora.sh").c_str(), 06777), 0);
           }},
      {.clave = "ParcialAMediasQueTodosEscriben",
       .nombre = "a partial file of 1,000 bytes that everyone may write",
       .plantar =
           [](const Lugar& l) {
             escribir_fichero(l.parcial(vieja, "datos/x"), l.contenido(vieja, "datos/x").substr(0, 1000));
             // 0666 lets anyone write the 1000-byte prefix.
             ASSERT_EQ(::chmod(l.parcial(vieja, "datos/x").c_str(), 0666), 0);
           }},
      {.clave = "ParcialesQueSonOtroNombreDeFicherosDeFuera",
       .nombre = "partial files, whole and in part, that are hard links to files outside",
       .plantar =
           [](const Lugar& l) {
             fs::create_directories(l.parciales(vieja));
             // The x partial is another name of the player's right x. The y partial is another
             // name of a 1000-byte prefix in fuera, so appending to it would change fuera, which
             // the snapshot shows.
             fs::create_hard_link(l.fuera / "jugador" / "x", l.parcial(vieja, "datos/x"));
             escribir_fichero(l.fuera / "mitad", l.contenido(vieja, "datos/y").substr(0, 1000));
             fs::create_hard_link(l.fuera / "mitad", l.parcial(vieja, "datos/y"));
           },
       .ademas = comprobar_un_nombre},
      {.clave = "SobranteQueEsOtroNombreDeUnFicheroDeFuera",
       .nombre = "a right file the update's work folder holds is a hard link to a file outside",
       .partida = Partida::instalada_la_vieja,
       .codigo = nueva,
       .plantar =
           [](const Lugar& l) {
             fs::create_directories(l.trabajo(nueva) / "datos");
             // The update's work folder holds build 4's right x as another name of the player's
             // file.
             fs::create_hard_link(l.fuera / "jugador" / "x", l.trabajo(nueva) / "datos" / "x");
           },
       .ademas = comprobar_un_nombre},
      {.clave = "TrabajoConOtroNombreDeUnEjecutableDeFuera",
       .nombre = "a fresh install's work folder holds the right executable as a hard link to a file outside",
       .plantar =
           [](const Lugar& l) {
             fs::create_directories(l.trabajo(vieja));
             // The work folder's executable is another name of bueno.sh, which holds build 3's
             // executable byte for byte.
             fs::create_hard_link(l.fuera / "bueno.sh", l.trabajo(vieja) / "selmora.sh");
           },
       .ademas = comprobar_un_nombre},
      {.clave = "VersionSinRegistroConOtroNombreDeFuera",
       .nombre = "an unrecorded folder of the code holds a right file that is a hard link to a file outside",
       .plantar =
           [](const Lugar& l) {
             fs::create_directories(l.version(vieja) / "datos");
             // The code's folder, not named by any record, holds another name of the player's y.
             fs::create_hard_link(l.fuera / "jugador" / "y", l.version(vieja) / "datos" / "y");
           },
       .ademas = comprobar_un_nombre},
      {.clave = "ParcialesEnteros",
       .nombre = "partial files of the whole object: one right, one of wrong bytes",
       .plantar =
           [](const Lugar& l) {
             // A whole right x must be placed with no request, while the wrong y is fetched
             // exactly once.
             escribir_fichero(l.parcial(vieja, "datos/x"), l.contenido(vieja, "datos/x"));
             escribir_fichero(l.parcial(vieja, "datos/y"), otros_bytes(l.contenido(vieja, "datos/y")));
           },
       .ademas =
           [](const Lugar& l, const std::vector<std::string>& pedidos) {
             EXPECT_EQ(std::count(pedidos.begin(), pedidos.end(), l.objeto(vieja, "datos/x")), 0)
                 << "a checked whole partial file is placed without a request";
             EXPECT_EQ(std::count(pedidos.begin(), pedidos.end(), l.objeto(vieja, "datos/y")), 1);
           }},
  };
}

// The rows are parameters of one fixture; each instance is named by its row's clave.
class PlantadosEnLaRaiz : public Plantados, public ::testing::WithParamInterface<Fila> {};

TEST_P(PlantadosEnLaRaiz, SoloLoComprobadoLlegaAlJuegoYNadaDeFueraCambia) { probar(GetParam(), raiz()); }

INSTANTIATE_TEST_SUITE_P(Filas, PlantadosEnLaRaiz, ::testing::ValuesIn(filas()),
                         [](const ::testing::TestParamInfo<Fila>& fila) { return fila.param.clave; });

class PlantadosInmutable : public Plantados {};

TEST_F(PlantadosInmutable, UnParcialQueNoSePuedeQuitarNiEscribirSeNombraYLaSiguienteVezSeQuita) {
  // Cleared again whatever the run did, so that the test's folder can go.
  struct Parcial {
    fs::path ruta;
    ~Parcial() {
      // The path is set only after the flag was set, so a skipped row clears nothing.
      if (!ruta.empty()) inmutable(ruta, false);
    }
  } parcial;
  const Fila fila{
      .clave = "ParcialInmutable",
      .nombre = "an immutable partial file",
      .plantar =
          [&](const Lugar& l) {
            escribir_fichero(l.parcial(vieja, "datos/x"), l.contenido(vieja, "datos/x").substr(0, 1000));
            // GTEST_SKIP here leaves only the lambda; probar sees IsSkipped after the planting and
            // stops.
            if (!inmutable(l.parcial(vieja, "datos/x"), true)) GTEST_SKIP() << "no immutable flag on this file system";
            parcial.ruta = l.parcial(vieja, "datos/x");
          },
      .salida = 1,
      .texto = [](const Lugar& l) { return l.parcial(vieja, "datos/x").string(); },
      .deshacer = [&](const Lugar&) { EXPECT_TRUE(inmutable(parcial.ruta, false)); },
  };
  probar(fila, raiz());
}

TEST_F(PlantadosInmutable, UnaBasuraQueNoSePuedeQuitarFallaAntesDelCambioYSeNombra) {
  // Nothing is published with what cannot go: the install fails before its
  // switch, naming it, and goes through once it can go.
  struct Basura {
    fs::path ruta;
    ~Basura() {
      if (!ruta.empty()) inmutable(ruta, false);
    }
  } basura;
  const Fila fila{
      .clave = "BasuraInmutable",
      .nombre = "an immutable junk file deep in the work folder",
      .plantar =
          [&](const Lugar& l) {
            escribir_fichero(l.trabajo(vieja) / "basura/mas/pegada", "no se va");
            // Nested two folders down in the work folder's junk, so the removal has to descend to
            // it.
            if (!inmutable(l.trabajo(vieja) / "basura/mas/pegada", true)) GTEST_SKIP() << "no immutable flag here";
            basura.ruta = l.trabajo(vieja) / "basura/mas/pegada";
          },
      .salida = 1,
      .texto = [](const Lugar& l) { return "no se puede quitar " + (l.trabajo(vieja) / "basura/mas/pegada").string(); },
      .deshacer = [&](const Lugar&) { EXPECT_TRUE(inmutable(basura.ruta, false)); },
      .ademas = [](const Lugar& l, const std::vector<std::string>&) { EXPECT_FALSE(fs::exists(l.version(vieja) / "basura")); },
  };
  probar(fila, raiz());
}

// A games root on a small tmpfs of its own, mounted on the test's folder and
// unmounted with the fixture (before the folder goes), also after a failure.
class SinSitio : public Escenario {
 protected:
  // The build: 3 MB and 1.5 MB of data and a small executable.
  void SetUp() override {
    // 3 << 20 is 3 MiB and 3 << 19 is 1.5 MiB, so the build needs about 4.5 MiB.
    publicado_ = publicar_selmora({{"selmora.sh", "#!/bin/sh\necho Selmora\n"},
                                   {"datos/grande.pak", datos_de_relleno(3 << 20, 51)},
                                   {"datos/otro.pak", datos_de_relleno(3 << 19, 52)}},
                                  "selmora.sh");
    arrancar_servidor();
  }
  bool montar(std::uint64_t bytes) {
    fs::create_directories(raiz());
    // Mounted on the games root itself; the reason a mount fails is kept so the test can skip with
    // it.
    auto montado = Montaje::tmpfs(raiz(), bytes);
    if (auto* por_que = std::get_if<std::string>(&montado)) {
      no_montado_ = *por_que;
      return false;
    }
    montaje_ = std::move(std::get<std::unique_ptr<Montaje>>(montado));
    return true;
  }
  std::size_t objetos_pedidos() {
    std::size_t n = 0;
    // Any request whose path holds "/objetos/" counts as an object fetch.
    for (const auto& p : servidor().peticiones()) n += p.ruta.find("/objetos/") != std::string::npos;
    return n;
  }
  std::uint64_t libre() const {
    struct statvfs sitio {};
    EXPECT_EQ(::statvfs(raiz().c_str(), &sitio), 0);
    // Blocks free to unprivileged users times the fragment size gives the bytes free.
    return static_cast<std::uint64_t>(sitio.f_bavail) * sitio.f_frsize;
  }

  publicar::Publicado publicado_;
  std::string no_montado_;
  std::unique_ptr<Montaje> montaje_;
};

TEST_F(SinSitio, UnDiscoSinSitioParaLoQueFaltaFallaAntesDeBajarNada) {
  // 2 MiB cannot hold the 4.5 MiB build.
  if (!montar(2 << 20)) GTEST_SKIP() << no_montado_;
  const std::uint64_t quedan = libre();
  const Ejecucion e = tovira({"--prueba-instalar"});
  ASSERT_FALSE(e.final.por_senal) << describir(e.final);
  EXPECT_EQ(e.final.codigo, 1) << e.salida << e.error;
  // Nothing is installed yet, so the whole index is what is missing.
  const std::uint64_t faltan = publicado_.indice.bytes;
  char esperado_mb[64];
  // %.1f of bytes / 1048576: 4,718,592 bytes print as "4.5".
  std::snprintf(esperado_mb, sizeof esperado_mb, "faltan %.1f MB y quedan %.1f MB", faltan / 1048576.0,
                quedan / 1048576.0);
  EXPECT_EQ(e.error, "ERROR: no hay sitio en " + (raiz() / "selmora").string() + ": " + esperado_mb + "\n");
  EXPECT_EQ(objetos_pedidos(), 0u);
  // Unchanged free space shows that nothing was written before the refusal.
  EXPECT_EQ(libre(), quedan) << "nothing was written";
}

TEST_F(SinSitio, UnDiscoQueSeLlenaALaMitadNombraLaCarpetaDelJuego) {
  // Leftovers of the right sizes and the wrong bytes look in place to the
  // first count and fill most of the disk; fetching them again fills it.
  if (!montar(6 << 20)) GTEST_SKIP() << no_montado_;
  const fs::path trabajo = raiz() / "selmora" / "v3.parcial";
  // The leftovers, 4.5 MiB of 'x', fill most of the 6 MiB disk at the sizes the index gives.
  escribir(trabajo / "datos" / "grande.pak", std::string(3 << 20, 'x'));
  escribir(trabajo / "datos" / "otro.pak", std::string(3 << 19, 'x'));
  const Ejecucion e = tovira({"--prueba-instalar"});
  ASSERT_FALSE(e.final.por_senal) << describir(e.final);
  EXPECT_EQ(e.final.codigo, 1) << e.salida << e.error;
  EXPECT_TRUE(e.error.starts_with("ERROR: no hay sitio en " + (raiz() / "selmora").string() + ": faltan "))
      << e.error;
  // The error names the game folder and never the partial files' folder, although the disk filled
  // while downloading.
  EXPECT_EQ(e.error.find(std::string(carpeta_de_parciales)), std::string::npos) << e.error;
}

}  // namespace
}  // namespace tovira::prueba
