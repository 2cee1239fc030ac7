// The same random kills during a repair of a damaged build and during an
// update whose copies cross file systems (the installed build on a tmpfs of
// its own, so every hard link fails with EXDEV and the copies run), with the
// same checks after every kill.
#include <fcntl.h>

#include "extremo/consola_matada.h"
#include "extremo/montaje.h"

namespace tovira::prueba::matar {
namespace {

// Fewer than the main scenarios: each one here is a whole scenario more.
constexpr std::size_t pocas_muertes = 6;

void cambiar_un_byte(const fs::path& ruta, off_t donde) {
  const int fd = ::open(ruta.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << ruta;
  char byte = 0;
  EXPECT_EQ(::pread(fd, &byte, 1, donde), 1);
  byte = static_cast<char>(~byte);
  EXPECT_EQ(::pwrite(fd, &byte, 1, donde), 1);
  ::close(fd);
}

// Damages the installed build 1 under `raiz` as a failing disk or a careless
// hand might (a big file gone, one with a byte changed, a small one cut short
// and one with a byte changed), and gives the damaged paths.
std::set<std::string> danar(const fs::path& raiz) {
  const fs::path v = raiz / "selmora" / "v1";
  fs::remove(v / "datos/region1.pak");
  cambiar_un_byte(v / "datos/region2.pak", 300 * 1024);
  fs::resize_file(v / "f010.dat", 1000);
  cambiar_un_byte(v / "f020.dat", 7);
  return {"datos/region1.pak", "datos/region2.pak", "f010.dat", "f020.dat"};
}

TEST_F(ConsolaMatada, UnaReparacionMatadaNoEstropeaLoSanoNiBajaDosVecesLoColocado) {
  const std::uint64_t semilla = sembrar();
  SCOPED_TRACE("semilla " + std::to_string(semilla));
  const Indice v1 = preparar();
  const fs::path medidas = carpeta() / "medidas";
  medir(medidas);
  terminar(v1);
  if (HasFatalFailure()) return;

  danar(medidas);
  danados_ = danar(raiz());
  if (HasFatalFailure()) return;
  // The damaged objects were in place before the damage: fetching them again
  // is the repair's job.
  colocados_.clear();
  escenario("reparar", medir(medidas), v1, pocas_muertes);

  comprobar_peticiones();
  imprimir_cifras(semilla);
}

TEST_F(ConsolaMatada, UnaActualizacionQueCopiaDeOtroSistemaMatadaNoDejaUnaInstalacionAMedias) {
  const std::uint64_t semilla = sembrar();
  SCOPED_TRACE("semilla " + std::to_string(semilla));
  const Indice v1 = preparar();
  const fs::path medidas = carpeta() / "medidas";
  medir(medidas);
  terminar(v1);
  if (HasFatalFailure()) return;
  std::unique_ptr<Montaje> medida_aparte, instalada_aparte;
  for (auto [carpeta, montaje] : {std::pair{medidas / "selmora" / "v1", &medida_aparte},
                                  std::pair{raiz() / "selmora" / "v1", &instalada_aparte}}) {
    auto montado = mudar_a_tmpfs(carpeta, 16 << 20);
    if (auto* por_que = std::get_if<std::string>(&montado)) GTEST_SKIP() << "no tmpfs for the installed build: " << *por_que;
    *montaje = std::move(std::get<std::unique_ptr<Montaje>>(montado));
  }

  fs::remove_all(juego());
  const auto v2 = publicar_selmora(build(2), "selmora.sh", 2);
  indices_[2] = v2.indice;
  const Medida m = medir(medidas);
  inodos_.emplace(1, inodos(raiz() / "selmora" / "v1", v1));
  // The old build's folder is the mount point, which the clean-up empties
  // but cannot remove: it goes with the mount.
  escenario("actualizar entre sistemas", m, v2.indice, pocas_muertes, [&] {
    instalada_aparte->desmontar();
    std::error_code error;
    fs::remove(raiz() / "selmora" / "v1", error);
  });

  comprobar_peticiones();
  imprimir_cifras(semilla);
}

}  // namespace
}  // namespace tovira::prueba::matar
