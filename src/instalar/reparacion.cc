#include "instalar/reparacion.h"

#include <unistd.h>

#include <algorithm>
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

// The files one task of the pool checks, one after the other: a batch ends
// at this many files or once it holds this many bytes (a large file makes
// a batch of its own), so that the cost of a task and its future vanishes
// beside the hashing of small files.
constexpr std::size_t ficheros_por_tanda = 256;
constexpr std::uint64_t bytes_por_tanda = 16 * 1024 * 1024;

// What a batch found: in index order, the damaged ones among the files it
// checked (all of them unless the cancel flag stopped it).
struct Tanda {
  std::vector<std::size_t> danados;
  bool cancelada = false;
};

// The check phase: every listed file is checked, one at a time and in index
// order, in batches on one thread of the pool; gives the damaged ones. The
// cancel flag is looked at before each file, and each file counts in the
// progress as soon as it is checked. A file is right only when its check ran
// and said so; a check that failed or was lost counts as damage. Each file
// is reached as the download placed it, one folder at a time (a folder the
// player moved elsewhere by a link is followed), the folders of the last
// file kept open for the next; a link at the file itself is not a right file.
Resultado<std::vector<Fichero>> comprobar_todos(const Indice& indice, const Descriptor& carpeta,
                                                ProgresoCompartido& progreso, const Cancelacion& cancelacion) {
  const std::vector<Fichero>& ficheros = indice.ficheros;
  std::uint64_t total = 0;
  for (const Fichero& f : ficheros) total += f.bytes;
  poner_fase(progreso, "comprobando", total, ficheros.size());
  // One thread: at most one file is hashed at a time, and this thread only
  // waits for it. The checker (its digest, its buffer, its open folders) is
  // used by that thread alone, one batch after the other.
  std::vector<Fichero> danados;
  ComprobadorDeFicheros comprobador(carpeta.get(), SiEnlace::seguir);
  PoolBloqueante pool(1);
  for (std::size_t desde = 0; desde < ficheros.size();) {
    std::size_t hasta = desde;
    for (std::uint64_t bytes = 0; hasta < ficheros.size() && hasta - desde < ficheros_por_tanda &&
                                  (hasta == desde || bytes + ficheros[hasta].bytes <= bytes_por_tanda);
         ++hasta) {
      bytes += ficheros[hasta].bytes;
    }
    Tanda tanda;
    try {
      tanda = pool.ejecutar([&, desde, hasta] {
                    Tanda hecha;
                    for (std::size_t i = desde; i < hasta; ++i) {
                      if (cancelado(cancelacion)) {
                        hecha.cancelada = true;
                        break;
                      }
                      bool correcto = false;
                      try {
                        correcto = carpeta.get() >= 0 && comprobador.correcto(ficheros[i]);
                      } catch (...) {
                      }
                      if (!correcto) hecha.danados.push_back(i);
                      progreso.sumar_hecho(ficheros[i].bytes);
                      progreso.sumar_fichero();
                    }
                    return hecha;
                  }).get();
    } catch (...) {
      // A batch that could not run leaves its files unchecked: damaged.
      tanda = Tanda{};
      for (std::size_t i = desde; i < hasta; ++i) tanda.danados.push_back(i);
    }
    for (const std::size_t i : tanda.danados) danados.push_back(ficheros[i]);
    if (tanda.cancelada) return fallo(texto_cancelado());
    desde = hasta;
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
    // An error is ignored: what stays is placed over by the download.
    if (lugar.padre.get() >= 0) (void)borrar_entrada_en({lugar.padre.get(), lugar.hoja.c_str()});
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
    // Without the held folder the download went by path: the folder is looked for again.
    const Apertura de_nuevo = carpeta.get() < 0 ? abrir_carpeta(version, SiFalta::fallar) : Apertura{Descriptor()};
    TOVIRA_ASEGURAR(preparar_colocado(carpeta.get() >= 0 ? carpeta.get() : de_nuevo.get(), version, indice.ejecutable));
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
