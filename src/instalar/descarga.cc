#include "instalar/descarga.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>

#include "comun/fichero.h"
#include "indice/rutas.h"
#include "instalar/detalle/descarga_trabajo.h"

namespace tovira {

namespace {

using detalle::Reloj;
using detalle::TrabajoDeBajada;

// curl_multi_poll returns at least this often, so the client's read
// time-out (checked inside curl_multi_perform) is seen in time.
constexpr std::chrono::milliseconds kEsperaMaxima{1000};

struct LiberarMulti {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, LiberarMulti>;

// Runs the jobs of `bajadas`, at most `maximo` at a time, in their order;
// when one ends the next starts. Answers the first failure in order of
// ending, once every job has ended.
Resultado<void> ejecutar(std::vector<Bajada> bajadas, const Cliente& cliente,
                         const std::shared_ptr<ProgresoCompartido>& progreso, const Cancelacion& cancelacion,
                         const OpcionesDescarga& opciones) {
  if (bajadas.empty()) return {};
  Multi multi(curl_multi_init());
  if (!multi) return fallo("no se puede preparar la descarga");
  detalle::Buzon buzon(multi.get());
  std::vector<TrabajoDeBajada*> acabados;
  const std::size_t maximo = std::max<std::size_t>(1, opciones.maximo_simultaneas);
  // One thread per running job: each job's file work runs in order, and a
  // job that waits for the disk never holds up another's.
  std::optional<PoolBloqueante> pool(std::in_place, std::min(maximo, bajadas.size()));
  detalle::Entorno entorno{multi.get(), &buzon,      &*pool,       &cliente, progreso,
                           cancelacion, opciones.espera_entre_intentos, &acabados};

  std::vector<std::unique_ptr<TrabajoDeBajada>> trabajos;
  trabajos.reserve(bajadas.size());
  for (Bajada& b : bajadas) trabajos.push_back(std::make_unique<TrabajoDeBajada>(std::move(b), entorno));

  // Every task of the pool refers to a job: the pool ends (running what it
  // was given) before any job goes, whatever way this function is left.
  struct AlSalir {
    std::optional<PoolBloqueante>& pool;
    ~AlSalir() { pool.reset(); }
  };

  Resultado<void> resultado;
  bool fallido = false;
  std::size_t siguiente = 0;
  std::vector<TrabajoDeBajada*> en_marcha;
  {
    AlSalir al_salir{pool};

    // Runs messages, ended waits, endings and starts until nothing is left
    // to do without the network.
    auto asentar = [&] {
      for (bool cambio = true; cambio;) {
        cambio = false;
        for (Tarea& aviso : buzon.recoger()) {
          aviso();
          cambio = true;
        }
        const auto ahora = Reloj::now();
        for (TrabajoDeBajada* t : en_marcha) cambio = t->vencer(ahora) || cambio;
        for (TrabajoDeBajada* t : std::exchange(acabados, {})) {
          if (!fallido && !t->resultado()) {
            fallido = true;
            resultado = t->resultado();
          }
          std::erase(en_marcha, t);
          cambio = true;
        }
        while (en_marcha.size() < maximo && siguiente < trabajos.size()) {
          TrabajoDeBajada* t = trabajos[siguiente++].get();
          en_marcha.push_back(t);
          t->empezar();
          cambio = true;
        }
      }
    };

    for (;;) {
      asentar();
      if (en_marcha.empty()) break;

      int corriendo = 0;
      if (const CURLMcode r = curl_multi_perform(multi.get(), &corriendo); r != CURLM_OK) {
        return fallo(curl_multi_strerror(r));
      }
      int quedan = 0;
      while (CURLMsg* mensaje = curl_multi_info_read(multi.get(), &quedan)) {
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
      if (!acabados.empty() || !buzon.vacio()) continue;

      auto espera = kEsperaMaxima;
      const auto ahora = Reloj::now();
      for (TrabajoDeBajada* t : en_marcha) {
        if (auto cuando = t->despertar()) {
          const auto falta = std::chrono::ceil<std::chrono::milliseconds>(*cuando - ahora);
          espera = std::clamp(falta, std::chrono::milliseconds::zero(), espera);
        }
      }
      if (const CURLMcode r = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(espera.count()), nullptr);
          r != CURLM_OK) {
        return fallo(curl_multi_strerror(r));
      }
    }
  }
  return resultado;
}

// Places a further file of a group at `ruta` below `destino` from the
// group's first file: its parent folders are made without following links
// first, and a copy (made where no hard link can be) is flushed to the disk.
Resultado<void> colocar_otro(const std::filesystem::path& destino, const std::filesystem::path& origen,
                             std::string_view ruta) {
  const std::filesystem::path objetivo = ruta_local(destino, ruta);
  {
    const Descriptor raiz(::open(destino.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (raiz.get() < 0) return fallo(texto_de_errno(errno));
    const Apertura padre = abrir_carpeta_bajo(raiz.get(), ruta_local({}, ruta).parent_path());
    if (padre.fd < 0) return fallo(texto_de_errno(padre.error));
    ::close(padre.fd);
  }
  if (auto r = colocar_fichero(origen, objetivo); !r) return r;
  struct stat de_origen {}, de_objetivo {};
  if (::stat(origen.c_str(), &de_origen) == 0 && ::lstat(objetivo.c_str(), &de_objetivo) == 0 &&
      de_origen.st_ino == de_objetivo.st_ino && de_origen.st_dev == de_objetivo.st_dev) {
    return {};
  }
  const Descriptor copia(::open(objetivo.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (copia.get() < 0 || ::fdatasync(copia.get()) != 0) return fallo(texto_de_errno(errno));
  return {};
}

}  // namespace

std::filesystem::path ruta_de_parcial(const std::filesystem::path& destino, std::string_view sha256) {
  return destino / carpeta_de_parciales / sha256;
}

Resultado<void> bajar_y_colocar(std::vector<Fichero> ficheros, const std::filesystem::path& destino,
                                const url::Url& base, const Cliente& cliente,
                                const std::shared_ptr<ProgresoCompartido>& progreso, const Cancelacion& cancelacion,
                                const OpcionesDescarga& opciones) {
  try {
    // Groups by SHA-256 (compared byte for byte), in the order in which each
    // content first appears in the list; each group keeps input order.
    std::vector<std::vector<Fichero>> grupos;
    std::unordered_map<std::string, std::size_t> indice_de_grupo;
    for (Fichero& f : ficheros) {
      auto [posicion, nuevo] = indice_de_grupo.try_emplace(f.sha256, grupos.size());
      if (nuevo) grupos.emplace_back();
      grupos[posicion->second].push_back(std::move(f));
    }

    std::vector<Bajada> bajadas;
    bajadas.reserve(grupos.size());
    for (const auto& grupo : grupos) {
      const std::string& sha = grupo.front().sha256;
      auto direccion = base.unir("/descargas/escritorio/objetos/" + sha.substr(0, 2) + "/" + sha);
      if (!direccion) return fallo(direccion.error());
      bajadas.push_back(Bajada{std::move(*direccion), destino, grupo.front()});
    }

    if (auto r = ejecutar(std::move(bajadas), cliente, progreso, cancelacion, opciones); !r) return r;

    for (const auto& grupo : grupos) {
      const auto origen = ruta_local(destino, grupo.front().ruta);
      for (std::size_t i = 1; i < grupo.size(); ++i) {
        if (auto r = colocar_otro(destino, origen, grupo[i].ruta); !r) {
          return fallo("no se puede copiar " + grupo[i].ruta + ": " + r.error());
        }
      }
    }
    // What is left of the partial files (objects no longer listed, or found
    // already in place) goes; the caller publishes `destino` next.
    std::error_code ignorado;
    std::filesystem::remove_all(destino / carpeta_de_parciales, ignorado);
    asentar_arbol(destino);
    return {};
  } catch (const std::exception& e) {
    return fallo(e.what());
  }
}

Resultado<void> bajar_objeto(const Bajada& bajada, const Cliente& cliente,
                             const std::shared_ptr<ProgresoCompartido>& progreso, const Cancelacion& cancelacion,
                             const OpcionesDescarga& opciones) {
  try {
    return ejecutar({bajada}, cliente, progreso, cancelacion, opciones);
  } catch (const std::exception& e) {
    return fallo(e.what());
  }
}

}  // namespace tovira
