// A small pool of threads for blocking work (file checks, folder creation,
// writes to disk), so that the thread that drives the network never waits
// on the disk.
//
// Tasks given with `enviar` must not throw: an exception that escapes one
// ends the process, as an exhausted allocation does anywhere else. Tasks
// given with `ejecutar` hand their value or their exception to a future.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovira {

using Tarea = std::move_only_function<void()>;

class PoolBloqueante {
 public:
  // Starts `hilos` threads (at least one is asked for). When the system
  // gives fewer, the pool works with those; with none at all, every task
  // runs inside `enviar`, on the caller's thread.
  explicit PoolBloqueante(std::size_t hilos);
  // Runs every task already given, then ends the threads.
  ~PoolBloqueante();
  PoolBloqueante(const PoolBloqueante&) = delete;
  PoolBloqueante& operator=(const PoolBloqueante&) = delete;

  // Queues `tarea`; tasks start in the order given, several at a time.
  void enviar(Tarea tarea);

  // Queues `funcion` and gives the future of its result (or exception).
  template <class F>
  [[nodiscard]] std::future<std::invoke_result_t<F&>> ejecutar(F funcion) {
    std::packaged_task<std::invoke_result_t<F&>()> tarea(std::move(funcion));
    auto futuro = tarea.get_future();
    enviar([t = std::move(tarea)]() mutable { t(); });
    return futuro;
  }

  std::size_t hilos() const { return hilos_.size(); }

 private:
  void trabajar() noexcept;

  std::mutex cerrojo_;
  std::condition_variable aviso_;
  std::deque<Tarea> cola_;
  bool fin_ = false;
  std::vector<std::thread> hilos_;
};

// Tasks that run one after the other, in the order given, on the threads of
// a pool: each starts after the previous one has ended, and everything a
// task wrote is visible to the next. The pool must outlive the tasks given.
class SerieDeTareas {
 public:
  explicit SerieDeTareas(PoolBloqueante& pool);

  void enviar(Tarea tarea);

 private:
  struct Estado {
    std::mutex cerrojo;
    std::deque<Tarea> cola;
    bool en_marcha = false;
  };
  static void vaciar(const std::shared_ptr<Estado>& estado);

  PoolBloqueante& pool_;
  std::shared_ptr<Estado> estado_;
};

}  // namespace tovira
