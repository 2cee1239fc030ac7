/*
 * Keeps a shared progress record and turns it into periodic reports. The engine calls poner_fase
 * and moves the record's counters; the InformadorDeProgreso thread runs informar_progreso. On each
 * pass it feeds hecho into a MedidorDeVelocidad, takes a snapshot with leer_progreso and hands it
 * to avisar. terminar sets the BanderaDeFin and joins that thread. avisar_con_evento wraps an
 * event emitter so each snapshot goes out as JSON.
 */
#include "instalar/progreso.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace tovira {

namespace {

double segundos(MedidorDeVelocidad::Reloj::duration tiempo) {
  const auto enteros = std::chrono::duration_cast<std::chrono::seconds>(tiempo);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(tiempo - enteros);
  // Example: 1.5 s gives 1 whole second plus 500000000 ns, so 1 + 0.5 = 1.5.
  return static_cast<double>(enteros.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0;
}

}  // namespace

void poner_fase(ProgresoCompartido& progreso, std::string_view fase, std::uint64_t total,
                std::uint64_t ficheros_total) {
  // Under the lock that every snapshot takes: a report sees the old phase
  // with its totals or the new one with its totals, never a mix.
  std::lock_guard cerrojo(progreso.cerrojo_fase_);
  progreso.fase_.assign(fase);
  progreso.hecho_.store(0);
  progreso.total_.store(total);
  progreso.ficheros_.store(0);
  progreso.ficheros_total_.store(ficheros_total);
}

Progreso leer_progreso(const ProgresoCompartido& progreso, double velocidad) {
  Progreso foto;
  foto.juego = progreso.juego_;
  foto.velocidad = velocidad;
  // juego_ is const and velocidad comes from the caller, so only the phase-dependent fields need
  // the lock.
  std::lock_guard cerrojo(progreso.cerrojo_fase_);
  foto.fase = progreso.fase_;
  foto.hecho = progreso.hecho_.load();
  foto.total = progreso.total_.load();
  foto.ficheros = progreso.ficheros_.load();
  foto.ficheros_total = progreso.ficheros_total_.load();
  return foto;
}

std::shared_ptr<ProgresoCompartido> crear_progreso(std::string juego) {
  return std::make_shared<ProgresoCompartido>(std::move(juego));
}

AvisadorDeProgreso crear_avisador(std::function<void(Progreso)> funcion) {
  return std::make_shared<const std::function<void(Progreso)>>(std::move(funcion));
}

void avisar(const AvisadorDeProgreso& avisador, Progreso progreso) {
  // Drops the report both for a null handle and for a handle holding an empty std::function.
  if (!avisador || !*avisador) return;
  try {
    (*avisador)(std::move(progreso));
  } catch (...) {
    // A report that cannot be delivered is lost; the run goes on.
  }
}

void BanderaDeFin::poner() {
  {
    std::lock_guard cerrojo(cerrojo_);
    // Storing under the lock keeps a waiter that has just seen false from missing this notify.
    puesta_.store(true);
  }
  aviso_.notify_all();
}

bool BanderaDeFin::esperar(std::chrono::nanoseconds plazo) const {
  std::unique_lock cerrojo(cerrojo_);
  // Returns the flag's value at wake-up; the predicate form re-checks after spurious wakeups.
  return aviso_.wait_for(cerrojo, plazo, [this] { return puesta_.load(); });
}

double MedidorDeVelocidad::anotar(Reloj::time_point instante, std::uint64_t hecho) {
  muestras_.emplace_back(instante, hecho);
  std::erase_if(muestras_, [instante](const auto& muestra) {
    // A sample newer than instante would have a negative age; the clamp keeps it.
    const auto edad = std::max(instante - muestra.first, Reloj::duration::zero());
    return edad > ventana;
  });
  // The new sample is never older than `instante`, so at least it stays.
  const auto& [desde, hecho_desde] = muestras_.front();
  const auto& [hasta, hecho_hasta] = muestras_.back();
  // A single kept sample, as on the first call, gives 0.
  if (hasta <= desde) return 0.0;
  // hecho drops after restar_hecho or a new phase; that gives 0 instead of an unsigned wrap.
  const std::uint64_t bytes = hecho_hasta > hecho_desde ? hecho_hasta - hecho_desde : 0;
  return static_cast<double>(bytes) / segundos(hasta - desde);
}

void informar_progreso(const BanderaDeFin& fin, std::shared_ptr<ProgresoCompartido> progreso,
                       AvisadorDeProgreso avisador) {
  if (!progreso) return;
  MedidorDeVelocidad medidor;
  while (!fin.puesta()) {
    const double velocidad = medidor.anotar(MedidorDeVelocidad::Reloj::now(), progreso->hecho());
    avisar(avisador, leer_progreso(*progreso, velocidad));
    fin.esperar(periodo_de_informe);
  }
}

InformadorDeProgreso::InformadorDeProgreso(std::shared_ptr<ProgresoCompartido> progreso,
                                           AvisadorDeProgreso avisador) {
  try {
    // The thread reaches fin_ through this, so fin_ must outlive it; terminar joins before
    // destruction.
    hilo_ = std::thread(
        [this](std::shared_ptr<ProgresoCompartido> p, AvisadorDeProgreso a) {
          informar_progreso(fin_, std::move(p), std::move(a));
        },
        std::move(progreso), std::move(avisador));
  } catch (const std::system_error&) {
    // No thread for the ticker: the run goes on without periodic reports.
  }
}

void InformadorDeProgreso::terminar() {
  fin_.poner();
  // joinable is false when the thread never started or was already joined, so repeated calls do
  // nothing.
  if (hilo_.joinable()) hilo_.join();
}

const esquema::Estructura& esquema_de(const Progreso*) {
  using esquema::requerido;
  // Built once, on first use; static local initialization is thread-safe.
  static const esquema::Estructura e("Progreso", {
      requerido<&Progreso::juego>("juego"),
      requerido<&Progreso::fase>("fase"),
      requerido<&Progreso::hecho>("hecho"),
      requerido<&Progreso::total>("total"),
      requerido<&Progreso::velocidad>("velocidad"),
      requerido<&Progreso::ficheros>("ficheros"),
      requerido<&Progreso::ficheros_total>("ficheros_total"),
  });
  return e;
}

std::string progreso_en_json(const Progreso& progreso) { return escribir_compacto(progreso); }

Resultado<void> emitir_progreso(EmisorDeEventos& aplicacion, const Progreso& progreso) {
  return aplicacion.emitir(evento_progreso, progreso_en_json(progreso));
}

AvisadorDeProgreso avisar_con_evento(std::shared_ptr<EmisorDeEventos> aplicacion) {
  return crear_avisador([aplicacion = std::move(aplicacion)](Progreso progreso) {
    // The emitter's error is discarded, so a failed delivery just loses the report.
    if (aplicacion) (void)emitir_progreso(*aplicacion, progreso);
  });
}

}  // namespace tovira
