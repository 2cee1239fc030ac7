// A fair mutual-exclusion lock: threads get it in the order they asked for it
// (a ticket lock on a mutex and a condition variable). Held across slow work,
// such as the catalogue fetch, where later callers must queue behind earlier
// ones rather than overtake them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tovira {

class CerrojoJusto {
 public:
  CerrojoJusto() = default;
  CerrojoJusto(const CerrojoJusto&) = delete;
  CerrojoJusto& operator=(const CerrojoJusto&) = delete;

  void lock() {
    std::unique_lock guarda(mutex_);
    const std::uint64_t turno = siguiente_++;
    cambio_.wait(guarda, [&] { return atendiendo_ == turno; });
  }
  void unlock() {
    {
      std::lock_guard guarda(mutex_);
      ++atendiendo_;
    }
    cambio_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cambio_;
  std::uint64_t siguiente_ = 0;
  std::uint64_t atendiendo_ = 0;
};

}  // namespace tovira
