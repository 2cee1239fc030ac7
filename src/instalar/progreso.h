// Progress of one install or repair. The engine starts phases and moves the
// counters of a shared record; a ticker thread samples the record every
// 250 ms, works out the transfer speed over the last two seconds and hands a
// snapshot to a callback; the commands' callback sends it to the page as the
// event "progreso". The engine never talks to the page itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "comun/resultado.h"
#include "documentos/json_escritor.h"
#include "plataforma/eventos.h"

namespace tovira {

// One snapshot of a run's progress; the payload of the event "progreso".
// The member order is the key order of its JSON form.
struct Progreso {
  std::string juego;
  std::string fase;
  std::uint64_t hecho = 0;  // bytes done in the current phase
  std::uint64_t total = 0;  // bytes the current phase will do in all
  double velocidad = 0.0;   // bytes per second; 0 outside the ticker
  std::uint64_t ficheros = 0;
  std::uint64_t ficheros_total = 0;

  bool operator==(const Progreso&) const = default;
};

const esquema::Estructura& esquema_de(const Progreso*);

class ProgresoCompartido;

// Starts a phase: replaces the phase word, resets `hecho` and `ficheros` to 0
// and sets the phase's totals, all under the phase lock, so that no snapshot
// pairs one phase with another phase's totals.
void poner_fase(ProgresoCompartido& progreso, std::string_view fase, std::uint64_t total,
                std::uint64_t ficheros_total);

// A snapshot of the record carrying `velocidad`. The phase word, its totals
// and the two running counters are read under the phase lock; the running
// counters keep moving meanwhile (the engine moves them without the lock), so
// they may be a few steps apart, but always belong to the phase reported.
Progreso leer_progreso(const ProgresoCompartido& progreso, double velocidad);

// The shared progress record of one run, held by the run's owner, the ticker
// and every download job. Counter moves are single atomic operations and safe
// from any thread; only the phase word is behind a (short) lock.
class ProgresoCompartido {
 public:
  // A new record for the game `juego`: empty phase word, all counters 0.
  explicit ProgresoCompartido(std::string juego) : juego_(std::move(juego)) {}
  ProgresoCompartido(const ProgresoCompartido&) = delete;
  ProgresoCompartido& operator=(const ProgresoCompartido&) = delete;

  const std::string& juego() const { return juego_; }

  void sumar_hecho(std::uint64_t n) { hecho_.fetch_add(n); }
  void restar_hecho(std::uint64_t n) { hecho_.fetch_sub(n); }
  void sumar_fichero() { ficheros_.fetch_add(1); }

  // The current `hecho`, as the ticker samples it.
  std::uint64_t hecho() const { return hecho_.load(); }

 private:
  friend void poner_fase(ProgresoCompartido&, std::string_view, std::uint64_t, std::uint64_t);
  friend Progreso leer_progreso(const ProgresoCompartido&, double);

  const std::string juego_;
  mutable std::mutex cerrojo_fase_;
  std::string fase_;
  std::atomic<std::uint64_t> hecho_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> ficheros_{0};
  std::atomic<std::uint64_t> ficheros_total_{0};
};

// A shared handle to a new record for `juego` (empty phase, counters 0).
std::shared_ptr<ProgresoCompartido> crear_progreso(std::string juego);

// The callback that receives progress reports: shared by every holder, called
// from the ticker's thread and from the run's owner, so the callable must be
// safe to call from any thread. A null handle drops every report.
using AvisadorDeProgreso = std::shared_ptr<const std::function<void(Progreso)>>;

// Wraps `funcion` into a shared avisador.
AvisadorDeProgreso crear_avisador(std::function<void(Progreso)> funcion);

// Hands `progreso` to `avisador`. A null avisador, or one that throws, loses
// the report: delivering a report never fails the run.
void avisar(const AvisadorDeProgreso& avisador, Progreso progreso);

// The end flag of one run, created unset by the run's owner. Setting it wakes
// a ticker that is waiting on it at once, so stopping the ticker is prompt.
class BanderaDeFin {
 public:
  void poner();
  bool puesta() const { return puesta_.load(); }
  // Waits until the flag is set or `plazo` has passed; answers whether it is set.
  bool esperar(std::chrono::nanoseconds plazo) const;

 private:
  mutable std::mutex cerrojo_;
  mutable std::condition_variable aviso_;
  std::atomic<bool> puesta_{false};
};

// The transfer speed over the last two seconds, from samples of `hecho`
// (instant of the monotonic clock, value), oldest first.
class MedidorDeVelocidad {
 public:
  using Reloj = std::chrono::steady_clock;
  static constexpr std::chrono::seconds ventana{2};

  // Appends the sample, drops those more than two seconds older than
  // `instante` (a sample exactly two seconds old stays), and answers the bytes
  // per second between the oldest and the newest kept sample: 0 when they are
  // not strictly apart in time or when `hecho` has dropped between them.
  double anotar(Reloj::time_point instante, std::uint64_t hecho);

  std::size_t muestras() const { return muestras_.size(); }

 private:
  std::vector<std::pair<Reloj::time_point, std::uint64_t>> muestras_;
};

// The time between two reports of the ticker.
inline constexpr std::chrono::milliseconds periodo_de_informe{250};

// The body of the ticker: until it finds `fin` set, reports a snapshot of
// `progreso` to `avisador` with the speed of the last two seconds, then waits
// `periodo_de_informe` (or less, when `fin` is set meanwhile). The first report
// is made at once; no report is made after the flag has been seen.
void informar_progreso(const BanderaDeFin& fin, std::shared_ptr<ProgresoCompartido> progreso,
                       AvisadorDeProgreso avisador);

// Runs `informar_progreso` on a thread of its own from construction until
// `terminar` (or destruction). When no thread can be started the run goes on
// without periodic reports.
class InformadorDeProgreso {
 public:
  InformadorDeProgreso(std::shared_ptr<ProgresoCompartido> progreso, AvisadorDeProgreso avisador);
  ~InformadorDeProgreso() { terminar(); }
  InformadorDeProgreso(const InformadorDeProgreso&) = delete;
  InformadorDeProgreso& operator=(const InformadorDeProgreso&) = delete;

  // Sets the end flag and waits until the ticker has ended; after it returns
  // no further report comes from the ticker. Later calls do nothing.
  void terminar();

 private:
  BanderaDeFin fin_;
  std::thread hilo_;
};

// The name of the progress event.
inline constexpr std::string_view evento_progreso = "progreso";

// The compact JSON form of `progreso` (escribir_compacto): the seven keys in
// member order, the counters as integers, `velocidad` in the shortest form
// that reads back as the same double, with a fraction part also when whole
// ("0.0"); a value that is not finite is written null.
std::string progreso_en_json(const Progreso& progreso);

// Emits the event "progreso" with `progreso` as its payload to every listener
// of `aplicacion`. Gives nothing, or the emitter's own error text.
Resultado<void> emitir_progreso(EmisorDeEventos& aplicacion, const Progreso& progreso);

// The avisador of the page's commands: emits each report through
// `aplicacion` and drops any failure, so a report that cannot be delivered is
// simply lost. A null `aplicacion` loses every report.
AvisadorDeProgreso avisar_con_evento(std::shared_ptr<EmisorDeEventos> aplicacion);

}  // namespace tovira
