#include "instalar/descarga.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <exception>
#include <string>
#include <unordered_map>

#include "comun/fichero.h"
#include "comun/texto.h"
#include "documentos/rutas.h"
#include "instalar/detalle/descarga_trabajo.h"

namespace tovira {

namespace {

using instalar::detalle::Reloj;
using instalar::detalle::TrabajoDeBajada;

// Objects received at the same time on threads of their own; beyond this,
// a loop interleaves several.
constexpr std::size_t bucles_maximos = 4;

// Flushes to the disk at the same time, beside the transfers.
constexpr std::size_t hilos_de_asentado = 4;

// curl_multi_poll returns at least this often, so the client's read
// time-out (checked inside curl_multi_perform) is seen in time.
constexpr std::chrono::milliseconds espera_maxima{1000};

struct LiberarMulti {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, LiberarMulti>;

// Flushes the data of the file `hoja` of the open folder `padre` to the disk
// (a final link is not followed); gives 0 or the errno.
int asentar_en(int padre, const char* hoja) {
  Apertura abierta = abrir_en({padre, hoja}, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!abierta) return abierta.error();
  Descriptor fichero = std::move(abierta).tomar();
  if (const auto f = asentar_datos(fichero.get())) return f.error;
  return fichero.cerrar().error;
}

// Flushes the data of the file at `ruta` below the open folder `raiz` to the
// disk, reaching it one folder at a time (links among the folders handled as
// `enlaces` says, never a final link); gives 0 or the errno.
int asentar_fichero(int raiz, std::string_view ruta, SiEnlace enlaces) {
  const Lugar lugar = lugar_bajo(raiz, ruta, SiFalta::fallar, enlaces);
  if (!lugar.padre) return lugar.padre.error();
  return asentar_en(lugar.padre.get(), lugar.hoja.c_str());
}

// Threads that flush the data of each object once it has its name, while
// the other objects are still on the wire. A job ends at its rename and never
// waits for the disk, and the write-out that each piece started as it came
// has mostly run by then; until `terminar` has seen every flush done the call
// has not answered, so no record names a file whose data could be lost. An
// object found already right, which an earlier run may have named without
// flushing it, goes through here too. Several flushes at once let the file
// system's journal take them together.
class Asentador {
 public:
  // Every flush walks down from the destination the call holds.
  Asentador(const CarpetaDeDestino& destino, SiEnlace enlaces, std::size_t hilos)
      : destino_(destino), enlaces_(enlaces) {
    pool_.emplace(hilos);
  }

  // The file at `ruta`, which lies in the open folder `padre` as `hoja`:
  // reached through `padre` while few flushes wait (each holds its folder),
  // otherwise by its path, one folder at a time, when its turn comes.
  // A job that a failed loop left behind may end after `terminar`: its
  // flush is not wanted then (the call fails) and is dropped.
  void enviar(std::string ruta, Descriptor padre, std::string hoja) {
    std::lock_guard<std::mutex> admitido(admision_);
    if (cerrado_) return;
    if (padre.get() >= 0 && con_carpeta_.fetch_add(1) >= carpetas_maximas) {
      con_carpeta_.fetch_sub(1);
      padre = Descriptor();
    }
    pool_->enviar([this, ruta = std::move(ruta), padre = std::move(padre), hoja = std::move(hoja)]() mutable {
      int error = 0;
      if (padre.get() >= 0) {
        error = asentar_en(padre.get(), hoja.c_str());
        padre = Descriptor();
        con_carpeta_.fetch_sub(1);
      } else {
        error = asentar_fichero(destino_.fd, ruta, enlaces_);
      }
      if (error == 0) return;
      std::lock_guard<std::mutex> cerrado(cerrojo_);
      if (resultado_) {
        resultado_ =
            fallo(texto_no_se_puede_escribir(texto_de_ruta(ruta_local(destino_.ruta, ruta)), texto_de_errno(error)));
      }
    });
  }
  // Waits until every flush given is done; the first failure,
  // `texto_no_se_puede_escribir` of the file.
  Resultado<void> terminar() {
    {
      std::lock_guard<std::mutex> admitido(admision_);
      cerrado_ = true;
    }
    pool_.reset();  // runs what it was given, then ends its threads
    std::lock_guard<std::mutex> cerrado(cerrojo_);
    return resultado_;
  }

 private:
  // Flushes waiting with their folder open, at most.
  static constexpr int carpetas_maximas = 256;

  const CarpetaDeDestino destino_;
  const SiEnlace enlaces_;
  std::atomic<int> con_carpeta_{0};
  std::mutex admision_;
  bool cerrado_ = false;  // under `admision_`
  std::mutex cerrojo_;
  Resultado<void> resultado_;
  std::optional<PoolBloqueante> pool_;
};

// An object still to fetch: the first file of its group (the call's groups
// outlive every job) and what its files held when the call started. A job
// is made of it only when it starts, so a list of many objects holds the
// state of those in flight, not of all.
struct Pendiente {
  const Fichero* fichero = nullptr;
  std::uint64_t previo = 0;
  bool parece_colocado = true;
};

// The jobs of one call and what they share across the receiving loops: the
// next job to start, and the first failure in order of ending.
struct Reparto {
  std::vector<Pendiente> pendientes;
  const CarpetaDeDestino* destino = nullptr;
  std::atomic<std::size_t> siguiente{0};
  std::mutex cerrojo;
  Resultado<void> resultado;  // the first failure noted, under `cerrojo`
  // The jobs a loop that failed left unended, under `cerrojo`: they go once
  // the pool has run every task given.
  std::vector<std::unique_ptr<TrabajoDeBajada>> restos;

  void anotar(const Resultado<void>& r) {
    if (r) return;
    std::lock_guard<std::mutex> cerrado(cerrojo);
    if (resultado) resultado = r;
  }
};

// One receiving loop: a curl multi handle (its own connections) and the
// messages of its jobs' file work.
struct Bucle {
  Multi multi{curl_multi_init()};
  instalar::detalle::Buzon buzon{multi.get()};
  std::vector<TrabajoDeBajada*> acabados;
  std::vector<TrabajoDeBajada*> soltables;
  std::vector<std::unique_ptr<char[]>> libres;
  instalar::detalle::Entorno entorno;
};

// Runs jobs of `reparto`, at most `capacidad` at a time on this loop, taking
// each next one from the shared list when one of its own ends, until the
// list is done and its own jobs have ended and been let go. A failure of the
// loop itself is noted as the call's failure; the jobs it was running then
// stay unended in `vivos`.
void recorrer_con(Bucle& bucle, Reparto& reparto, std::size_t capacidad,
                  std::vector<std::unique_ptr<TrabajoDeBajada>>& vivos) {
  // The jobs running (an ended one frees its place at once, while its last
  // file task still runs) and, in `vivos`, every job not yet let go.
  std::vector<TrabajoDeBajada*> en_marcha;
  // Runs messages, ended waits, endings and starts until nothing is left to
  // do without the network.
  auto asentar = [&] {
    for (bool cambio = true; cambio;) {
      cambio = false;
      for (Tarea& aviso : bucle.buzon.recoger()) {
        aviso();
        cambio = true;
      }
      const auto ahora = Reloj::now();
      for (TrabajoDeBajada* t : en_marcha) cambio = t->vencer(ahora) || cambio;
      for (TrabajoDeBajada* t : std::exchange(bucle.acabados, {})) {
        reparto.anotar(t->resultado());
        std::erase(en_marcha, t);
        cambio = true;
      }
      for (TrabajoDeBajada* t : std::exchange(bucle.soltables, {})) {
        std::erase_if(vivos, [t](const std::unique_ptr<TrabajoDeBajada>& v) { return v.get() == t; });
        cambio = true;
      }
      while (en_marcha.size() < capacidad) {
        const std::size_t i = reparto.siguiente.fetch_add(1);
        if (i >= reparto.pendientes.size()) break;
        const Pendiente& p = reparto.pendientes[i];
        // Every address was made once before the first request: this one is made again.
        auto direccion = bucle.entorno.ejecucion->base.unir(ruta_publicada(ruta_de_objeto(p.fichero->sha256)));
        if (!direccion) {
          reparto.anotar(fallo(direccion.error()));
          continue;
        }
        vivos.push_back(std::make_unique<TrabajoDeBajada>(
            Bajada{.direccion = std::move(*direccion), .carpeta = *reparto.destino, .fichero = *p.fichero,
                   .previo = p.previo, .parece_colocado = p.parece_colocado},
            bucle.entorno));
        TrabajoDeBajada* t = vivos.back().get();
        en_marcha.push_back(t);
        t->empezar();
        cambio = true;
      }
    }
  };

  try {
    for (;;) {
      asentar();
      if (en_marcha.empty() && vivos.empty()) return;

      int corriendo = 0;
      if (const CURLMcode r = curl_multi_perform(bucle.multi.get(), &corriendo); r != CURLM_OK) {
        return reparto.anotar(fallo(curl_multi_strerror(r)));
      }
      int quedan = 0;
      while (CURLMsg* mensaje = curl_multi_info_read(bucle.multi.get(), &quedan)) {
        if (mensaje->msg != CURLMSG_DONE) continue;
        CURL* easy = mensaje->easy_handle;
        const CURLcode codigo = mensaje->data.result;  // the message dies with the handle's removal
        char* privado = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &privado);
        reinterpret_cast<TrabajoDeBajada*>(privado)->al_terminar_transferencia(codigo);
      }
      for (TrabajoDeBajada* t : en_marcha) {
        t->regular();
        t->atender_cancelacion();
      }
      if (!bucle.acabados.empty() || !bucle.buzon.vacio()) continue;

      auto espera = espera_maxima;
      const auto ahora = Reloj::now();
      for (TrabajoDeBajada* t : en_marcha) {
        if (auto cuando = t->despertar()) {
          const auto falta = std::chrono::ceil<std::chrono::milliseconds>(*cuando - ahora);
          espera = std::clamp(falta, std::chrono::milliseconds::zero(), espera);
        }
      }
      if (const CURLMcode r = curl_multi_poll(bucle.multi.get(), nullptr, 0, static_cast<int>(espera.count()), nullptr);
          r != CURLM_OK) {
        return reparto.anotar(fallo(curl_multi_strerror(r)));
      }
    }
  } catch (const std::exception& e) {
    reparto.anotar(fallo(e.what()));
  }
}

void recorrer(Bucle& bucle, Reparto& reparto, std::size_t capacidad) {
  std::vector<std::unique_ptr<TrabajoDeBajada>> vivos;
  recorrer_con(bucle, reparto, capacidad, vivos);
  if (vivos.empty()) return;
  std::lock_guard<std::mutex> cerrado(reparto.cerrojo);
  for (auto& t : vivos) reparto.restos.push_back(std::move(t));
}

// Runs the jobs of `bajadas`, at most `maximo` at a time, in their order;
// when one ends the next starts. The transfers are received on up to
// `bucles_maximos` loops, each on its own thread (the first on the calling
// one), so that the TLS decryption and the socket reads of several objects
// run at once. Answers the first failure in order of ending, once every job
// has ended.
Resultado<void> ejecutar(std::vector<Pendiente> pendientes, const CarpetaDeDestino& destino, const Ejecucion& ejecucion,
                         const std::shared_ptr<ProgresoCompartido>& progreso) {
  if (pendientes.empty()) return {};
  const OpcionesDescarga& opciones = ejecucion.opciones;
  const std::size_t maximo = std::max<std::size_t>(1, opciones.maximo_simultaneas);
  const std::size_t simultaneas = std::min(maximo, pendientes.size());
  const std::size_t cuantos_bucles = std::min(simultaneas, bucles_maximos);

  // Destroyed in reverse order: the pool ends (running what it was given)
  // before any job goes, and every job before the loop whose multi handle
  // it may still be attached to.
  std::vector<std::unique_ptr<Bucle>> bucles;
  for (std::size_t i = 0; i < cuantos_bucles; ++i) {
    auto bucle = std::make_unique<Bucle>();
    if (!bucle->multi) return fallo("no se puede preparar la descarga");
    bucles.push_back(std::move(bucle));
  }
  Asentador asentador(destino, opciones.enlaces, hilos_de_asentado);
  instalar::detalle::CarpetaDeParciales parciales(destino.fd);
  Reparto reparto;
  reparto.destino = &destino;
  reparto.pendientes = std::move(pendientes);
  // One thread per running job: each job's file work runs in order, and a
  // job that waits for the disk never holds up another's.
  PoolBloqueante pool(simultaneas);
  for (auto& b : bucles) {
    b->entorno = instalar::detalle::Entorno{
        .multi = b->multi.get(),
        .buzon = &b->buzon,
        .pool = &pool,
        .ejecucion = &ejecucion,
        .progreso = progreso,
        .acabados = &b->acabados,
        .soltables = &b->soltables,
        .libres = &b->libres,
        .parciales = &parciales,
        .asentar = [&asentador](std::string ruta, Descriptor padre, std::string hoja) {
          asentador.enviar(std::move(ruta), std::move(padre), std::move(hoja));
        },
    };
  }

  {
    // The jobs at once of each loop: `maximo` shared out, the first loops
    // taking what does not divide.
    auto capacidad = [&](std::size_t i) {
      return maximo / cuantos_bucles + (i < maximo % cuantos_bucles ? 1 : 0);
    };
    std::vector<std::jthread> hilos;
    for (std::size_t i = 1; i < bucles.size(); ++i) {
      try {
        hilos.emplace_back([&, i] { recorrer(*bucles[i], reparto, capacidad(i)); });
      } catch (const std::system_error&) {
        break;  // fewer threads: the loops that run take every job
      }
    }
    recorrer(*bucles[0], reparto, capacidad(0));
  }
  // A failed job is the answer before a failed flush: it says which object
  // did not arrive.
  Resultado<void> asentado = asentador.terminar();
  if (!reparto.resultado) return reparto.resultado;
  return asentado;
}

// The files of one call grouped by SHA-256 (compared byte for byte), in the
// order in which each content first appears in the list, each group in
// input order: one list with each group's files side by side, and where
// each group starts. A list of many files is held once, with no list or
// text of its own per group.
struct Grupos {
  std::vector<Fichero> ficheros;
  std::vector<std::size_t> inicios;  // one per group, and the list's end

  std::size_t cuantos() const { return inicios.size() - 1; }
  std::span<const Fichero> grupo(std::size_t g) const {
    return std::span<const Fichero>(ficheros).subspan(inicios[g], inicios[g + 1] - inicios[g]);
  }
};

Grupos agrupar(std::vector<Fichero> ficheros) {
  std::vector<std::size_t> de_grupo(ficheros.size());
  std::vector<std::size_t> cuantos;
  {
    std::unordered_map<std::string_view, std::size_t> indice;
    indice.reserve(ficheros.size());
    for (std::size_t i = 0; i < ficheros.size(); ++i) {
      const auto [posicion, nuevo] = indice.try_emplace(ficheros[i].sha256, cuantos.size());
      if (nuevo) cuantos.push_back(0);
      de_grupo[i] = posicion->second;
      ++cuantos[posicion->second];
    }
  }
  Grupos grupos;
  grupos.inicios.reserve(cuantos.size() + 1);
  grupos.inicios.push_back(0);
  for (const std::size_t n : cuantos) grupos.inicios.push_back(grupos.inicios.back() + n);
  std::vector<std::size_t> siguiente(grupos.inicios.begin(), grupos.inicios.end() - 1);
  grupos.ficheros.resize(ficheros.size());
  for (std::size_t i = 0; i < ficheros.size(); ++i) grupos.ficheros[siguiente[de_grupo[i]]++] = std::move(ficheros[i]);
  return grupos;
}

// Places the further files of the groups below `destino`, each from its
// group's source: the folders on the way are entered as `enlaces` says and
// kept open from one file to the next (a group's files follow one another
// in list order), and a copy (made where no hard link can be) is checked and
// flushed to the disk. A copy made because the source has as many names as
// the file system allows (ext4: 65,000) is the source of the group's next
// files: each then is a link again, not a copy of its own. The first
// failure, "no se puede copiar {ruta}: {}", ends the call.
Resultado<void> colocar_otros(int destino, const Grupos& grupos, SiEnlace enlaces) {
  CaminoDeCarpetas de_origen(destino, SiFalta::fallar, enlaces);
  CaminoDeCarpetas objetivo(destino, SiFalta::crear, enlaces);
  for (std::size_t g = 0; g < grupos.cuantos(); ++g) {
    const std::span<const Fichero> grupo = grupos.grupo(g);
    std::string_view origen = grupo.front().ruta;
    for (std::size_t i = 1; i < grupo.size(); ++i) {
      const Fichero& f = grupo[i];
      const auto no_se_puede = [&](std::string_view causa) { return fallo(texto_no_se_puede("copiar", f.ruta, causa)); };
      const auto [carpeta_origen, hoja_origen] = partir_ruta(origen);
      const int padre_origen = de_origen.abrir(carpeta_origen);
      if (padre_origen < 0) return no_se_puede(texto_de_errno(de_origen.error()));
      const auto [carpeta, hoja] = partir_ruta(f.ruta);
      const int padre = objetivo.abrir(carpeta);
      if (padre < 0) return no_se_puede(texto_de_errno(objetivo.error()));
      // In the player's places a folder at the name may hold the player's files: it stays.
      if (del_jugador(enlaces) && ficha_en({padre, hoja.c_str()}).es_carpeta()) return no_se_puede(texto_de_errno(EISDIR));
      auto colocado = colocar_desde({padre_origen, hoja_origen.c_str()}, {padre, hoja.c_str()}, f);
      if (!colocado) return no_se_puede(colocado.error());
      // A copy the source could not take as a name (at the file system's
      // limit) and that could not take the source's name either is the
      // source from here on.
      if (*colocado == Colocado::copia_en_el_tope) origen = f.ruta;
    }
  }
  return {};
}

// Flushes to the disk the entries of the folders the call made or changed:
// `destino` itself (the partial files' folder went) and every folder on the
// way to each listed file (made, or given a name), each once, entered from
// the last one as a walk that keeps its path open does; no other folder of
// the tree is read or flushed. Links on the way are taken as a look at the
// tree takes them (followed in the player's places). Every folder is
// flushed even after one fails; the first failure is the answer,
// `texto_no_se_puede_escribir` of that folder.
Resultado<void> asentar_carpetas(const CarpetaDeDestino& destino, const Grupos& grupos, SiEnlace enlaces) {
  if (destino.carpetas == CarpetasAsentadas::por_quien_llama) return {};
  std::vector<std::string_view> rutas;
  rutas.reserve(grupos.ficheros.size());
  for (const Fichero& f : grupos.ficheros) rutas.push_back(f.ruta);
  const std::vector<std::string> carpetas = instalar::detalle::carpetas_en_el_camino(std::move(rutas));
  CaminoDeCarpetas camino(destino.fd, SiFalta::fallar, solo_mirando(enlaces));
  Resultado<void> resultado;
  for (const std::string& carpeta : carpetas) {
    const int fd = camino.abrir(carpeta);
    const int error = fd < 0 ? camino.error() : asentar_abierto(fd).error;
    if (error != 0 && resultado) {
      resultado = fallo(texto_no_se_puede_escribir(texto_de_ruta(ruta_local(destino.ruta, carpeta)), texto_de_errno(error)));
    }
  }
  return resultado;
}

// What the partial file of `f`'s content in the open partial files' folder
// holds that a job will resume from (a regular file of one name, no longer
// than the object), by its length alone.
std::uint64_t retenido_en(int parciales, const Fichero& f) {
  const Ficha parcial = ficha_en({parciales, f.sha256.c_str()});
  if (!parcial.es_regular() || parcial.datos.st_nlink != 1 || static_cast<std::uint64_t>(parcial.datos.st_size) > f.bytes) {
    return 0;
  }
  return static_cast<std::uint64_t>(parcial.datos.st_size);
}

// Whether a regular file of `f`'s size already stands at its path below the
// folder the walk `camino` starts from (nothing is read: its check comes
// with its job).
bool parece_colocado(CaminoDeCarpetas& camino, const Fichero& f) {
  const auto [carpeta, hoja] = partir_ruta(f.ruta);
  const int padre = camino.abrir(carpeta);
  if (padre < 0) return false;
  const Ficha puesto = ficha_en({padre, hoja.c_str()});
  return puesto.es_regular_de(f.bytes) && puesto.datos.st_nlink == 1;
}

// Counts what the files and partial files left by an earlier call hold, and fails at
// once when the file system of `destino` has less room than the objects
// still to fetch need, before any request.
Resultado<void> preparar_bajadas(std::vector<Pendiente>& pendientes, const CarpetaDeDestino& destino,
                                 const Ejecucion& ejecucion, ProgresoCompartido& progreso) {
  const Apertura parciales =
      abrir_subcarpeta(destino.fd, std::string(carpeta_de_parciales), SiFalta::fallar, SiEnlace::rechazar);
  std::uint64_t retenido = 0;
  std::uint64_t falta = 0;
  // The objects come in list order here, so the folders of one file mostly
  // serve the next.
  CaminoDeCarpetas camino(destino.fd, SiFalta::fallar, solo_mirando(ejecucion.opciones.enlaces));
  for (Pendiente& p : pendientes) {
    const Fichero& f = *p.fichero;
    // A file that looks in place counts whole until its check says otherwise.
    const bool colocado = parece_colocado(camino, f);
    p.parece_colocado = colocado;
    p.previo = colocado ? f.bytes : parciales ? retenido_en(parciales.get(), f) : 0;
    retenido += p.previo;
    if (!colocado) falta += f.bytes - p.previo;
  }
  progreso.sumar_hecho(retenido);
  struct statvfs sitio {};
  if (falta == 0 || ::fstatvfs(destino.fd, &sitio) != 0) return {};
  const std::uint64_t libre = static_cast<std::uint64_t>(sitio.f_bavail) * sitio.f_frsize;
  if (falta <= libre) return {};
  return fallo(texto_no_hay_sitio(destino.a_nombrar.empty() ? destino.ruta : destino.a_nombrar, falta, libre));
}

}  // namespace

std::string texto_en_megas(std::uint64_t bytes) {
  constexpr double mb = 1048576.0;
  char cifras[32];
  std::snprintf(cifras, sizeof cifras, bytes < 10 * 1048576ull ? "%.1f MB" : "%.0f MB", static_cast<double>(bytes) / mb);
  return cifras;
}

std::string texto_no_hay_sitio(const std::filesystem::path& carpeta, std::uint64_t faltan, std::uint64_t quedan) {
  return "no hay sitio en " + texto_de_ruta(carpeta) + ": faltan " + texto_en_megas(faltan) + " y quedan " +
         texto_en_megas(quedan);
}

std::filesystem::path ruta_de_parcial(const std::filesystem::path& destino, std::string_view sha256) {
  return destino / carpeta_de_parciales / sha256;
}

Resultado<void> bajar_y_colocar(std::vector<Fichero> ficheros, const std::filesystem::path& destino,
                                const Ejecucion& ejecucion, const std::shared_ptr<ProgresoCompartido>& progreso) {
  const Apertura carpeta = abrir_carpeta(destino, SiFalta::crear);
  if (!carpeta) return fallo(texto_no_se_puede_crear(texto_de_ruta(destino), texto_de_errno(carpeta.error())));
  return bajar_y_colocar(std::move(ficheros), CarpetaDeDestino{.fd = carpeta.get(), .ruta = destino}, ejecucion,
                         progreso);
}

Resultado<void> bajar_y_colocar(std::vector<Fichero> ficheros, const CarpetaDeDestino& destino,
                                const Ejecucion& ejecucion, const std::shared_ptr<ProgresoCompartido>& progreso) {
  try {
    const Grupos grupos = agrupar(std::move(ficheros));

    // Every object address is made once before any request, so one that
    // cannot be made fails the call before anything starts; each job makes
    // its own again when it starts.
    std::vector<Pendiente> pendientes;
    pendientes.reserve(grupos.cuantos());
    for (std::size_t g = 0; g < grupos.cuantos(); ++g) {
      const std::span<const Fichero> grupo = grupos.grupo(g);
      const std::string& sha = grupo.front().sha256;
      TOVIRA_ASEGURAR(ejecucion.base.unir(ruta_publicada(ruta_de_objeto(sha))));
      pendientes.push_back(Pendiente{.fichero = &grupo.front()});
    }
    TOVIRA_ASEGURAR(preparar_bajadas(pendientes, destino, ejecucion, *progreso));
    // The largest objects first: four at a time, the small ones then fill
    // the gaps, and no large one starts last and runs alone at the end.
    std::stable_sort(pendientes.begin(), pendientes.end(),
                     [](const Pendiente& x, const Pendiente& y) { return x.fichero->bytes > y.fichero->bytes; });

    TOVIRA_ASEGURAR(ejecutar(std::move(pendientes), destino, ejecucion, progreso));

    TOVIRA_ASEGURAR(colocar_otros(destino.fd, grupos, ejecucion.opciones.enlaces));
    // What is left of the partial files (objects no longer listed, or found
    // already in place) goes; the caller publishes `destino` next.
    // What cannot go stays for the install's trim, which names it, or for
    // the next repair.
    (void)borrar_arbol(destino.fd, std::string(carpeta_de_parciales));
    return asentar_carpetas(destino, grupos, ejecucion.opciones.enlaces);
  } catch (const std::exception& e) {
    return fallo(e.what());
  }
}

}  // namespace tovira
