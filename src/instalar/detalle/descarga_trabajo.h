// The inside of the object download: one state machine per object, driven by
// one of the curl multi loops of `bajar_y_colocar` (on the thread of that
// loop), with its file work on a series of tasks of the blocking pool.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/cancelacion.h"
#include "comun/fichero.h"
#include "comun/resultado.h"
#include "documentos/fichero_local.h"
#include "red/cliente_http.h"
#include "instalar/descarga.h"
#include "instalar/pool_bloqueante.h"
#include "instalar/progreso.h"

namespace tovira::instalar::detalle {

using Reloj = std::chrono::steady_clock;

// The order of document paths by their components: a folder comes right
// before everything below it ("a", "a/c", "a-b"), so a walk that keeps the
// last path's folders open enters each folder once.
bool antes_por_componentes(std::string_view a, std::string_view b);

// The folders whose entries placing the files `rutas` (document paths below
// a destination folder) made or changed: "" for the destination itself,
// then every folder on the way to each file, each once, in the order of
// `antes_por_componentes` (a folder before its subfolders).
std::vector<std::string> carpetas_en_el_camino(std::vector<std::string_view> rutas);

// Messages from the pool's threads to the loop's thread. Each is run there,
// in the order posted; posting wakes the loop out of curl_multi_poll.
class Buzon {
 public:
  explicit Buzon(CURLM* multi) : multi_(multi) {}
  void publicar(Tarea aviso);
  std::vector<Tarea> recoger();
  bool vacio() const;

 private:
  CURLM* multi_;
  mutable std::mutex cerrojo_;
  std::vector<Tarea> avisos_;
};

class TrabajoDeBajada;

// The partial files' folder of one call, opened by the first job that needs
// it (as the program's own place: whatever stands there goes) and then held
// for every job of the call: each job works through it instead of entering
// it again.
class CarpetaDeParciales {
 public:
  explicit CarpetaDeParciales(int destino) : destino_(destino) {}
  // Its descriptor (the call's, never closed by a job), or -1 with the errno
  // in `error`. A failed open is tried again by the next job.
  [[nodiscard]] int abrir(int& error);

 private:
  const int destino_;
  std::mutex cerrojo_;
  Descriptor fd_;
};

// Where a job that ended with its object in place hands it over for the
// flush of its data to the disk: its path below the destination, the open
// folder it lies in (given over; the flusher may close it at once and reach
// the file by its path, so that no more than a few are held) and its name
// there. Called from the pool's threads.
using AsentarColocado = std::function<void(std::string ruta, Descriptor padre, std::string hoja)>;

// What the jobs of one loop share: the loop's own multi handle, mailbox and
// list of endings, and the call's pool, run context (client, cancel flag,
// figures) and counters.
struct Entorno {
  CURLM* multi = nullptr;
  Buzon* buzon = nullptr;
  PoolBloqueante* pool = nullptr;
  const Ejecucion* ejecucion = nullptr;
  std::shared_ptr<ProgresoCompartido> progreso;
  // Jobs append themselves here when they end, so the loop sees the order
  // of ending.
  std::vector<TrabajoDeBajada*>* acabados = nullptr;
  // And here once their last file task has run: from then on nothing
  // refers to them, and the loop destroys them.
  std::vector<TrabajoDeBajada*>* soltables = nullptr;
  // Spare receive buffers of the loop, kept from one object to the next: a
  // fresh buffer costs a page fault per page as it is first filled.
  std::vector<std::unique_ptr<char[]>>* libres = nullptr;
  CarpetaDeParciales* parciales = nullptr;
  AsentarColocado asentar = nullptr;
};

// One piece of the body on its way to the disk.
struct Bufer {
  std::unique_ptr<char[]> datos;
  std::size_t usado = 0;
  Reloj::time_point desde{};  // when its first byte came
};

// A failure of the file work, as it will be told.
struct FalloDeFichero {
  enum class Clase { abrir, escribir, vaciar } clase;
  std::string texto;
};

// One object. Every member function runs on the loop's thread; the members
// of `Disco` are touched only by the job's series of pool tasks.
class TrabajoDeBajada {
 public:
  TrabajoDeBajada(Bajada bajada, Entorno& entorno);
  ~TrabajoDeBajada();
  TrabajoDeBajada(const TrabajoDeBajada&) = delete;
  TrabajoDeBajada& operator=(const TrabajoDeBajada&) = delete;

  // How many jobs exist in the process now: those in flight, and those
  // that have ended and wait for their last file task.
  static std::size_t vivos();

  // Starts the job: skip check, parent folders, then the attempts.
  void empezar();
  bool terminado() const { return paso_ == Paso::terminado; }
  const Resultado<void>& resultado() const { return resultado_; }
  const Fichero& fichero() const { return bajada_.fichero; }

  // When a wait between attempts is running, the instant it ends; while a
  // piece fills slowly, the instant it goes to the disk as it is.
  std::optional<Reloj::time_point> despertar() const;
  // Ends the wait or hands the piece over once `ahora` has reached that
  // instant; true when it did.
  bool vencer(Reloj::time_point ahora);
  // The multi handle reported the end of this job's transfer.
  void al_terminar_transferencia(CURLcode resultado);
  // Pauses the transfer while too much of its data waits for the disk.
  void regular();
  // Once the cancel flag is set, stops a running transfer at once (one that
  // stalls would otherwise hold the job until its read time-out); the job
  // then ends with `texto_cancelado()`.
  void atender_cancelacion();

 private:
  enum class Paso { inicio, comprobando, esperando, escaneando, transfiriendo, vaciando, colocando, terminado };
  enum class Decision { pendiente, anexar, desde_cero, no_deseada };
  // The folders are entered once, without following links, and every file
  // operation of the job goes through them.
  struct Disco {
    Descriptor padre;    // the destination's parent folder
    int parciales = -1;  // the partial files' folder (the call's, held by `CarpetaDeParciales`)
    Descriptor fd;       // the partial file being written
    std::uint64_t escrito = 0;  // the partial file's length, where the next write goes
    std::uint64_t contado = 0;  // what this attempt's writes added to `hecho`
    Sha256 digesto;
    std::optional<FalloDeFichero> fallo;
  };
  struct Vaciado {
    std::optional<FalloDeFichero> fallo;
    std::string sha256;
    std::uint64_t contado = 0;  // what the attempt's writes added to `hecho`
    // Where the whole, right object was renamed into place in the same
    // task: how that went (`disco_colocar`'s answer).
    std::optional<std::optional<std::string>> colocado = {};
  };

  // The run's cancel flag, and its figures.
  bool se_cancela() const { return entorno_.ejecucion->cancelacion->load(); }
  const OpcionesDescarga& opciones() const { return entorno_.ejecucion->opciones; }

  // Steps on the loop's thread.
  void empezar_intento();
  void escanear();
  // Sets this object's share of `hecho` to `en_disco`, what its files hold now.
  void contar(std::uint64_t en_disco);
  void pedir();
  Seguir recibir(std::string_view trozo);
  // What the answer's status means for the partial file.
  Decision decision_para(long estado) const;
  // Decides on the answer by the status of its head, before any byte of its
  // body: a body the job takes is let through (its partial file opened for
  // it), any other answer is stopped there, and so is one the job would take
  // once the cancel flag is set (it then ends the job, nothing opened).
  Seguir decidir(long estado);
  // The head has come with a status whose body the job takes.
  bool tomando_el_cuerpo() const;
  void entregar();
  void devolver(std::unique_ptr<char[]> datos);
  void detener();
  void tras_transferencia(std::optional<FalloDeEnvio> fallo);
  void al_vaciar(Vaciado vaciado);
  void fallar_intento(std::string texto);
  void terminar(Resultado<void> resultado);
  void sacar_del_multi();

  // File work, on the pool.
  void en_disco(Tarea tarea);
  // Enters the destination's parent folder (`parciales` false) or the
  // partial files' folder, making what is missing; the failure's text.
  [[nodiscard]] std::optional<std::string> disco_carpeta(bool parciales);
  void disco_cerrar_carpetas();
  void disco_escanear();
  // Whether the destination already is the object: a regular file of one
  // name with the right bytes.
  [[nodiscard]] bool disco_ya_esta();
  void disco_abrir(Decision decision);
  void disco_escribir(const Bufer& bufer);
  // Hashes and writes one piece; false (with the failure kept) when the write fails.
  [[nodiscard]] bool disco_anadir(const Bufer& bufer);
  // Writes the last piece and closes the file (its flush comes at the end
  // of the call, for every object at once).
  [[nodiscard]] Vaciado disco_vaciar(const Bufer& bufer);
  // Moves the checked partial file to the destination; the failure's whole
  // text ("no se puede colocar {ruta}: {}", or that of a failed flush).
  [[nodiscard]] std::optional<std::string> disco_colocar();
  // "no se puede escribir en {partial file}: {}".
  std::string no_se_puede_escribir_el_parcial(int error) const;
  // Adds to `hecho` what reached the partial file since its length was `antes`.
  void disco_contar(std::uint64_t antes);
  // Tells the loop that the file work has failed (from the pool).
  void avisar_fallo();

  Bajada bajada_;
  Entorno& entorno_;
  const std::filesystem::path destino_;
  const std::filesystem::path parcial_;
  // The destination's parent folder relative to the destination folder, and
  // the destination's and the partial file's names in their folders.
  const std::filesystem::path padre_relativo_;
  const std::filesystem::path hoja_;
  const std::filesystem::path hoja_parcial_;
  const std::string ruta_objeto_;
  SerieDeTareas serie_;
  Disco disco_;

  Paso paso_ = Paso::inicio;
  Resultado<void> resultado_;
  int intento_ = 0;
  std::string ultimo_error_;
  std::uint64_t retenido_ = 0;  // the object's bytes received or scanned by this attempt
  std::uint64_t contado_ = 0;   // this object's share of `hecho`, as the loop knows it
  Reloj::time_point despertar_{};

  // The transfer of the current attempt.
  std::optional<PeticionHttp> peticion_;
  bool en_multi_ = false;
  bool pausada_ = false;
  Decision decision_ = Decision::pendiente;
  bool cancelado_ = false;
  bool excedido_ = false;
  bool fallo_de_fichero_ = false;
  std::optional<std::string> corte_;

  // Pieces of the body: the one being filled and the ones handed to the
  // disk and not yet back.
  Bufer actual_;
  std::size_t en_vuelo_ = 0;
};

}  // namespace tovira::instalar::detalle
