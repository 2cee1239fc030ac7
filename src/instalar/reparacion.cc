#include "instalar/reparacion.h"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "documentos/fichero_local.h"
#include "documentos/rutas.h"
#include "instalar/colocar.h"
#include "instalar/instalado.h"
#include "instalar/pool_bloqueante.h"
#include "comun/fichero.h"
#include "comun/texto.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

// True only when the check ran and said the file is right; a check that
// failed or was lost counts as damage. The file is reached as the download
// placed it, one folder at a time (a folder the player moved elsewhere by a
// link is followed), so the length of its path plays no part; a link at the
// file itself is not a right file.
bool comprobar(PoolBloqueante& pool, int version, Fichero fichero) {
  try {
    auto futuro = pool.ejecutar([version, fichero = std::move(fichero)] {
      return fichero_correcto_bajo(version, fichero, SiEnlace::seguir);
    });
    return futuro.get();
  } catch (...) {
    return false;
  }
}

// The check phase: every listed file is checked, one at a time; gives the
// damaged ones.
Resultado<std::vector<Fichero>> comprobar_todos(const Indice& indice, const Descriptor& carpeta,
                                                ProgresoCompartido& progreso, const Cancelacion& cancelacion) {
  std::uint64_t total = 0;
  for (const Fichero& f : indice.ficheros) total += f.bytes;
  poner_fase(progreso, "comprobando", total, indice.ficheros.size());
  // One thread: at most one file is hashed at a time, and this thread only
  // waits for it.
  std::vector<Fichero> danados;
  PoolBloqueante pool(1);
  for (const Fichero& f : indice.ficheros) {
    if (cancelado(cancelacion)) return fallo(texto_cancelado());
    if (!comprobar(pool, carpeta.get(), f)) danados.push_back(f);
    progreso.sumar_hecho(f.bytes);
    progreso.sumar_fichero();
  }
  return danados;
}

// A damaged file goes as itself (a link there too, never what it points
// to), reached as the check reached it. A folder where the file goes may
// hold the player's files: it stays, and placing the file there fails.
void quitar_danados(const Descriptor& carpeta, const std::vector<Fichero>& danados) {
  if (carpeta.get() < 0) return;
  for (const Fichero& f : danados) {
    const Lugar lugar = lugar_bajo(carpeta.get(), f.ruta, SiFalta::fallar, SiEnlace::seguir);
    if (lugar.padre.get() >= 0) (void)::unlinkat(lugar.padre.get(), lugar.hoja.c_str(), 0);  // an error is ignored
  }
}

// Gives the executable the repair placed its execute bits, on the file it
// placed (folders on the way followed as the player's, a final link never).
Resultado<void> preparar_colocado(int carpeta, const fs::path& version, const std::string& ejecutable) {
  const Lugar lugar = lugar_bajo(carpeta, ejecutable, SiFalta::fallar, SiEnlace::seguir);
  const int error = lugar.padre ? hacer_ejecutable_en(lugar.padre.get(), lugar.hoja.c_str()).error : lugar.padre.error();
  if (error != 0) {
    return fallo(texto_no_se_puede("preparar", texto_de_ruta(ruta_local(version, ejecutable)), texto_de_errno(error)));
  }
  return {};
}

Resultado<std::uint64_t> reparar(const Indice& indice, const fs::path& juego, const fs::path& version,
                                 const Ejecucion& ejecucion, const std::shared_ptr<ProgresoCompartido>& progreso) {
  // A missing version folder leaves every file damaged. The folder is held
  // for the whole repair: checks, removals and downloads all go through it.
  const Descriptor carpeta = abrir_carpeta(version, SiFalta::fallar).tomar();
  std::vector<Fichero> danados = TOVIRA_INTENTAR(comprobar_todos(indice, carpeta, *progreso, ejecucion.cancelacion));
  if (danados.empty()) return 0;

  quitar_danados(carpeta, danados);
  std::uint64_t total_danados = 0;
  for (const Fichero& f : danados) total_danados += f.bytes;
  const std::uint64_t cuantos = danados.size();
  poner_fase(*progreso, "descargando", total_danados, cuantos);
  // The installed version is the player's place: a folder moved elsewhere by
  // a link is written through, never replaced by an empty one; anything
  // else where a folder goes (a file, a FIFO, a link to no folder) is damage.
  Ejecucion en_version = ejecucion;
  en_version.opciones.enlaces = SiEnlace::seguir_o_reemplazar;
  // Modes are set only on files the repair placed: an executable that was
  // right stays as it is, and so does a file behind a link of the player's.
  const bool ejecutable_colocado = std::any_of(danados.begin(), danados.end(),
                                               [&](const Fichero& f) { return f.ruta == indice.ejecutable; });
  if (carpeta.get() < 0) {
    TOVIRA_ASEGURAR(bajar_y_colocar(std::move(danados), version, en_version, progreso));
  } else {
    TOVIRA_ASEGURAR(bajar_y_colocar(std::move(danados),
                                    CarpetaDeDestino{.fd = carpeta.get(), .ruta = version, .a_nombrar = juego},
                                    en_version, progreso));
  }
  if (ejecutable_colocado) {
    const Apertura de_nuevo = carpeta.get() < 0 ? abrir_carpeta(version, SiFalta::fallar)
                                                : Apertura::de(::dup(carpeta.get()));
    TOVIRA_ASEGURAR(preparar_colocado(de_nuevo.get(), version, indice.ejecutable));
  }
  return cuantos;
}

}  // namespace

Resultado<std::uint64_t> reparar_version(const fs::path& raiz, std::string_view id, const Ejecucion& ejecucion) {
  const auto instalado = leer_instalado(raiz, id);
  if (!instalado) return fallo(texto_no_instalado());
  const fs::path version = ruta_local(raiz / std::string(id), instalado->carpeta);

  const auto progreso = crear_progreso(std::string(id));
  InformadorDeProgreso informador(progreso, ejecucion.avisador);
  auto resultado = reparar(instalado->indice, raiz / std::string(id), version, ejecucion, progreso);
  informador.terminar();
  return resultado;
}

}  // namespace tovira
