/*
 * Runs tasks on a fixed set of worker threads that all take from one queue, guarded by one mutex
 * and woken through one condition variable. The destructor sets the end flag, wakes every worker
 * and joins them; workers end only once the queue is empty. SerieDeTareas keeps its own queue in
 * shared state and puts at most one draining task on the pool at a time, so its tasks run one
 * after another.
 */
#include "instalar/pool_bloqueante.h"

#include <system_error>

namespace tovira {

PoolBloqueante::PoolBloqueante(std::size_t hilos) {
  // A request for zero threads still asks for one.
  if (hilos == 0) hilos = 1;
  hilos_.reserve(hilos);
  for (std::size_t i = 0; i < hilos; ++i) {
    try {
      hilos_.emplace_back([this] { trabajar(); });
    } catch (const std::system_error&) {
      // Threads already started keep working; if none started, enviar runs tasks inline.
      break;  // work with the threads we have
    }
  }
}

PoolBloqueante::~PoolBloqueante() {
  {
    std::lock_guard<std::mutex> cerrojo(cerrojo_);
    fin_ = true;
  }
  aviso_.notify_all();
  for (std::thread& hilo : hilos_) hilo.join();
}

void PoolBloqueante::enviar(Tarea tarea) {
  if (hilos_.empty()) {
    tarea();
    return;
  }
  {
    std::lock_guard<std::mutex> cerrojo(cerrojo_);
    cola_.push_back(std::move(tarea));
  }
  aviso_.notify_one();
}

void PoolBloqueante::trabajar() noexcept {
  for (;;) {
    Tarea tarea;
    {
      std::unique_lock<std::mutex> cerrojo(cerrojo_);
      aviso_.wait(cerrojo, [this] { return fin_ || !cola_.empty(); });
      // The wait only returns with the queue non-empty or fin_ set, so an empty queue here means
      // shutdown after draining.
      if (cola_.empty()) return;  // fin_ and nothing left
      tarea = std::move(cola_.front());
      cola_.pop_front();
    }
    // Runs outside the lock so other workers can take tasks meanwhile; since trabajar is noexcept,
    // a throwing task ends the process.
    tarea();
  }
}

SerieDeTareas::SerieDeTareas(PoolBloqueante& pool) : pool_(pool), estado_(std::make_shared<Estado>()) {}

void SerieDeTareas::enviar(Tarea tarea) {
  {
    std::lock_guard<std::mutex> cerrojo(estado_->cerrojo);
    estado_->cola.push_back(std::move(tarea));
    // A drain is already running and will reach this task; en_marcha is set and cleared under the
    // same lock, so no queued task is left without a drainer.
    if (estado_->en_marcha) return;
    estado_->en_marcha = true;
  }
  // The lambda holds its own shared_ptr, so the state outlives the SerieDeTareas while a drain
  // runs.
  pool_.enviar([estado = estado_] { vaciar(estado); });
}

void SerieDeTareas::vaciar(const std::shared_ptr<Estado>& estado) {
  for (;;) {
    Tarea tarea;
    {
      std::lock_guard<std::mutex> cerrojo(estado->cerrojo);
      if (estado->cola.empty()) {
        estado->en_marcha = false;
        return;
      }
      tarea = std::move(estado->cola.front());
      estado->cola.pop_front();
    }
    tarea();
  }
}

}  // namespace tovira
