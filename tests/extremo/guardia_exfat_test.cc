// The running-game guard on a games disk without execute bits (exFAT
// through FUSE, where every file looks executable), as a player runs it: of
// a build of 20,000 files only its programs are asked about with an open for
// writing, the data files never.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"
#include "extremo/montaje.h"

namespace tovira::prueba {
namespace {

namespace fs = std::filesystem;

TEST(GuardiaEnExfat, SoloLosProgramasSeAbrenPorEscrito) {
  if (::geteuid() != 0) GTEST_SKIP() << "the mount and the player need root";
  CarpetaTemporal carpeta;
  fs::permissions(carpeta.ruta(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::create_directories(carpeta.ruta() / "exfat");
  auto montado = Montaje::exfat(carpeta.ruta() / "exfat.img", carpeta.ruta() / "exfat", 256 << 20);
  if (auto* por_que = std::get_if<std::string>(&montado)) GTEST_SKIP() << "no exFAT mount here: " << *por_que;
  const auto montaje = std::move(std::get<std::unique_ptr<Montaje>>(montado));
  const fs::path version = montaje->punto() / "Juegos" / "uno" / "v1";
  constexpr int ficheros = 20000;
  for (int i = 0; i < ficheros; ++i) {
    escribir(version / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".dat"), "datos " + std::to_string(i));
  }
  fs::copy_file("/bin/true", version / "juego");
  escribir(version / "lanzar.sh", "#!/bin/sh\nexec ./juego\n");
  ASSERT_NE(fs::status(version / "d0" / "f0.dat").permissions() & fs::perms::owner_exec, fs::perms::none)
      << "this exFAT mount keeps execute bits: the case does not arise";

  const int vigia = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(vigia, 0);
  ASSERT_GE(::inotify_add_watch(vigia, version.c_str(), IN_CLOSE_WRITE), 0);
  for (int d = 0; d < ficheros / 100; ++d) {
    ASSERT_GE(::inotify_add_watch(vigia, (version / ("d" + std::to_string(d))).c_str(), IN_CLOSE_WRITE), 0);
  }
  // As the player: root's own programs are kept from it, so the kernel is asked.
  EXPECT_EQ(prueba::salida_de("'" MIRAR_COMO "' 65534 '" + version.string() + "'"), "<libre>");
  std::size_t escritos = 0;  // data files opened for writing (the ELF program and the script may be)
  alignas(inotify_event) char eventos[65536];
  for (ssize_t n; (n = ::read(vigia, eventos, sizeof eventos)) > 0;) {
    for (char* p = eventos; p < eventos + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      const std::string nombre = e->len > 0 ? e->name : "";
      if ((e->mask & IN_CLOSE_WRITE) && nombre != "juego" && nombre != "lanzar.sh" && ++escritos <= 3) {
        ADD_FAILURE() << "a data file opened for writing: " << nombre;
      }
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(vigia);
  EXPECT_EQ(escritos, 0u);
}

}  // namespace
}  // namespace tovira::prueba
