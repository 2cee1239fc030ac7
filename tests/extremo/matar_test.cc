// The real program killed with SIGKILL at random instants of a fresh install,
// of a reinstall of the installed code and of an update, against nginx with
// the object store throttled. After every kill, whatever it interrupted, the
// record names a whole build (or none), the installed files keep their inodes
// until the switch, and no object that had reached its place is fetched again.
#include "extremo/consola_matada.h"

namespace tovira::prueba::matar {
namespace {

TEST_F(ConsolaMatada, NingunaMuerteDejaUnaInstalacionAMediasNiBajaDosVecesLoColocado) {
  const std::uint64_t semilla = sembrar();
  SCOPED_TRACE("semilla " + std::to_string(semilla));
  const Indice v1 = preparar();
  const fs::path medidas = carpeta() / "medidas";

  // (a) A fresh install.
  escenario("nueva", medir(medidas), v1);
  if (HasFatalFailure()) return;

  // (b) A reinstall of the installed code: the installed files are the ones
  // the record names all along, so their inodes never change.
  inodos_.emplace(1, inodos(raiz() / "selmora" / "v1", v1));
  escenario("reinstalar", medir(raiz()), v1);
  if (HasFatalFailure()) return;

  // (c) An update from 1 to 2.
  fs::remove_all(juego());
  const auto v2 = publicar_selmora(build(2), "selmora.sh", 2);
  indices_[2] = v2.indice;
  const Medida m2 = medir(medidas);
  inodos_.emplace(1, inodos(raiz() / "selmora" / "v1", v1));
  escenario("actualizar", m2, v2.indice);

  comprobar_peticiones();
  imprimir_cifras(semilla);
}

}  // namespace
}  // namespace tovira::prueba::matar
