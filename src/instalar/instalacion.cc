#include "instalar/instalacion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "indice/id_de_juego.h"
#include "indice/json_lector.h"
#include "indice/rutas.h"
#include "instalar/colocar.h"
#include "instalar/instalado.h"
#include "plataforma/procesos.h"
#include "comun/fichero.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

bool cancelado(const Cancelacion& cancelacion) { return cancelacion && cancelacion->load(); }

// True when `ruta` (links followed) is a regular file of `bytes` bytes.
bool ya_tiene_su_tamano(const fs::path& ruta, std::uint64_t bytes) {
  struct stat datos {};
  if (::stat(ruta.c_str(), &datos) != 0) return false;
  return S_ISREG(datos.st_mode) && static_cast<std::uint64_t>(datos.st_size) == bytes;
}

// Removes the folders of `juego` that an earlier install left: every folder
// (links followed) whose name starts with "v" and is not `version`. Files and
// other folders stay; every error is ignored.
void limpiar(const fs::path& juego, const std::string& version) {
  std::error_code error;
  fs::directory_iterator it(juego, error);
  if (error) return;
  std::vector<fs::path> sobrantes;
  for (const fs::directory_iterator fin; it != fin; it.increment(error)) {
    if (error) break;
    const std::string nombre = texto_de_ruta(it->path().filename());
    if (nombre.empty() || nombre == version || nombre.front() != 'v') continue;
    std::error_code es_carpeta;
    if (fs::is_directory(it->path(), es_carpeta)) sobrantes.push_back(it->path());
  }
  for (const fs::path& carpeta : sobrantes) fs::remove_all(carpeta, error);
}

// True when `ruta` is a folder itself, not a link to one.
bool es_carpeta_propia(const fs::path& ruta) {
  struct stat datos {};
  return ::lstat(ruta.c_str(), &datos) == 0 && S_ISDIR(datos.st_mode);
}

struct Carpetas {
  fs::path juego;    // G
  fs::path trabajo;  // W
  fs::path version;  // V
  std::string nombre_version;
};

std::string no_se_puede_quitar(const fs::path& version, const std::string& causa) {
  return "no se puede quitar " + texto_de_ruta(version) + ": " + causa + " (¿está el juego abierto?)";
}

// Puts the finished work folder W in the place of the version folder V.
// Whatever held V's name (a folder of this code from an earlier install, a
// link, anything) is swapped out in the same step, so that V, which the record
// may name already (a reinstall), always holds a whole build: the old one up
// to the exchange, the new one from then on. Only then is the old one removed,
// under W's name; a crash in the middle leaves there whole files of the same
// code, which the next attempt may keep as an earlier attempt's work. Where
// the file system cannot exchange, V goes aside under a name the clean-up
// removes, and W takes its place by rename: V is then missing for a moment
// (the record reads as no install) but never incomplete.
Resultado<void> poner_version(const Carpetas& c) {
  struct stat datos {};
  if (::lstat(c.version.c_str(), &datos) != 0) {
    if (::rename(c.trabajo.c_str(), c.version.c_str()) != 0) {
      return fallo("no se puede colocar la versión nueva: " + texto_de_errno(errno));
    }
    asentar_carpeta(c.juego);
    return {};
  }
  fs::path quitar = c.trabajo;
  if (const int e = intercambiar_entradas(c.trabajo, c.version); e != 0) {
    if (!intercambio_no_disponible(e)) return fallo("no se puede colocar la versión nueva: " + texto_de_errno(e));
    quitar = c.juego / (c.nombre_version + ".vieja");
    std::error_code ignorado;
    fs::remove_all(quitar, ignorado);  // left by an earlier attempt that stopped here
    if (::rename(c.version.c_str(), quitar.c_str()) != 0) return fallo(no_se_puede_quitar(c.version, texto_de_errno(errno)));
    if (::rename(c.trabajo.c_str(), c.version.c_str()) != 0) {
      const int fallo_al_poner = errno;
      ::rename(quitar.c_str(), c.version.c_str());  // best effort: the old build back under its name
      return fallo("no se puede colocar la versión nueva: " + texto_de_errno(fallo_al_poner));
    }
  }
  asentar_carpeta(c.juego);
  std::error_code error;
  fs::remove_all(quitar, error);
  if (error) return fallo(no_se_puede_quitar(c.version, error.message()));
  return {};
}

// The copy, download and switch phases. Every ending comes back here so the
// caller can stop the ticker and make the closing report.
Resultado<Instalado> construir(const Carpetas& c, const std::optional<Instalado>& instalado,
                               const std::vector<FicheroConOrigen>& plan, const Indice& indice,
                               ProgresoCompartido& progreso, const std::shared_ptr<ProgresoCompartido>& compartido,
                               const Cliente& cliente, const url::Url& direccion_version,
                               const Cancelacion& cancelacion, const OpcionesDescarga& opciones) {
  // Copies: from the installed version, and from a version folder of this
  // code that the record does not name, which an earlier attempt left
  // complete when it was stopped after its switch but before its record (a
  // kill, a full disk): its files came from a finished work folder, so they
  // are trusted as that folder's are, by their size.
  const fs::path vieja = instalado ? ruta_local(c.juego, instalado->carpeta) : fs::path();
  const bool version_sin_registro =
      (!instalado || instalado->carpeta != c.nombre_version) && es_carpeta_propia(c.version);
  struct Copia {
    const Fichero* fichero;
    fs::path origen;
  };
  std::vector<Copia> copias;
  std::vector<Fichero> sin_origen;
  for (const auto& entrada : plan) {
    const Fichero& f = entrada.fichero;
    if (entrada.origen) {
      copias.push_back({&f, ruta_local(vieja, *entrada.origen)});
    } else if (fs::path suelta = ruta_local(c.version, f.ruta);
               version_sin_registro && ya_tiene_su_tamano(suelta, f.bytes)) {
      copias.push_back({&f, std::move(suelta)});
    } else {
      sin_origen.push_back(f);
    }
  }
  std::uint64_t total_copias = 0;
  for (const Copia& copia : copias) total_copias += copia.fichero->bytes;
  poner_fase(progreso, "copiando", total_copias, copias.size());
  std::vector<Fichero> copias_fallidas;
  for (const Copia& copia : copias) {
    if (cancelado(cancelacion)) return fallo("cancelado");
    const Fichero& f = *copia.fichero;
    const fs::path destino = ruta_local(c.trabajo, f.ruta);
    // A resumed install keeps what an earlier attempt placed; a wrong
    // content of the right size is caught by a later repair, not here.
    if (!ya_tiene_su_tamano(destino, f.bytes)) {
      if (!colocar_fichero(copia.origen, destino)) copias_fallidas.push_back(f);
    }
    progreso.sumar_hecho(f.bytes);
    progreso.sumar_fichero();
  }

  // Downloads: new contents first, then what could not be copied.
  std::vector<Fichero> bajadas = std::move(sin_origen);
  bajadas.insert(bajadas.end(), copias_fallidas.begin(), copias_fallidas.end());
  std::uint64_t total_bajadas = 0;
  std::unordered_set<std::string> contenidos;
  for (const Fichero& f : bajadas) {
    if (contenidos.insert(f.sha256).second) total_bajadas += f.bytes;
  }
  poner_fase(progreso, "descargando", total_bajadas, contenidos.size());
  TOVIRA_ASEGURAR(
      bajar_y_colocar(std::move(bajadas), c.trabajo, direccion_version, cliente, compartido, cancelacion, opciones));

  // Switching in; from here on a cancel is no longer looked at.
  poner_fase(progreso, "terminando", 0, 0);
  const fs::path ejecutable = ruta_local(c.trabajo, indice.ejecutable);
  if (auto listo = plataforma::hacer_ejecutable(ejecutable); !listo) {
    return fallo("no se puede preparar " + texto_de_ruta(ejecutable) + ": " + listo.error());
  }
  TOVIRA_ASEGURAR(poner_version(c));

  Instalado registro{.codigo = indice.codigo, .carpeta = c.nombre_version, .indice = indice};
  if (const auto f = reemplazar_entero(c.juego / "instalado.json", escribir_bonito(registro))) {
    if (f->paso == FalloDeReemplazo::Paso::renombrar) {
      return fallo("no se puede guardar instalado.json: " + texto_de_errno(f->error));
    }
    return fallo("no se puede escribir " + texto_de_ruta(f->ruta) + ": " + texto_de_errno(f->error));
  }

  limpiar(c.juego, c.nombre_version);
  return registro;
}

}  // namespace

std::vector<FicheroConOrigen> plan_de_copias(const std::vector<Fichero>& nuevos, const Indice* instalado,
                                             const std::set<std::string>& excluidas) {
  std::unordered_map<std::string, std::string> por_contenido;
  if (instalado) {
    for (const Fichero& f : instalado->ficheros) {
      if (excluidas.contains(f.ruta)) continue;
      por_contenido.try_emplace(f.sha256, f.ruta);
    }
  }
  std::vector<FicheroConOrigen> plan;
  plan.reserve(nuevos.size());
  for (const Fichero& f : nuevos) {
    FicheroConOrigen entrada{.fichero = f};
    if (auto it = por_contenido.find(f.sha256); it != por_contenido.end()) entrada.origen = it->second;
    plan.push_back(std::move(entrada));
  }
  return plan;
}

Resultado<Instalado> instalar_version(const fs::path& raiz, AvisadorDeProgreso avisador, const Cliente& cliente,
                                      const url::Url& direccion_version, const Indice& indice,
                                      const Cancelacion& cancelacion, const OpcionesDescarga& opciones) {
  if (!id_de_juego_valido(indice.juego)) return fallo("no hay ningún juego «" + indice.juego + "»");
  Carpetas c;
  c.nombre_version = "v" + std::to_string(indice.codigo);
  c.juego = raiz / indice.juego;
  c.trabajo = c.juego / (c.nombre_version + ".parcial");
  c.version = c.juego / c.nombre_version;

  std::error_code error;
  fs::create_directories(c.juego, error);
  if (error) return fallo("no se puede crear " + texto_de_ruta(c.juego) + ": " + error.message());
  const std::optional<Instalado> instalado = leer_instalado(raiz, indice.juego);
  // An existing work folder is kept with whatever an earlier attempt left.
  fs::create_directories(c.trabajo, error);
  if (error) return fallo("no se puede crear " + texto_de_ruta(c.trabajo) + ": " + error.message());
  const auto plan = plan_de_copias(indice.ficheros, instalado ? &instalado->indice : nullptr, {});

  const auto progreso = crear_progreso(indice.juego);
  InformadorDeProgreso informador(progreso, avisador);
  auto resultado = construir(c, instalado, plan, indice, *progreso, progreso, cliente, direccion_version,
                             cancelacion, opciones);
  informador.terminar();
  avisar(avisador, leer_progreso(*progreso, 0.0));
  return resultado;
}

}  // namespace tovira
