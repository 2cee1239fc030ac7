#include "instalar/pool_bloqueante.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tovira {
namespace {

TEST(PoolBloqueante, UnaSerieVaEnOrdenYVariasALaVez) {
  std::vector<int> orden;  // written only by the series' tasks, one at a time
  std::atomic<int> dentro{0}, mayor{0};
  std::mutex mutex;
  std::condition_variable aviso;
  {
    PoolBloqueante pool(4);
    SerieDeTareas serie(pool);
    for (int i = 0; i < 200; ++i) serie.enviar([&orden, i] { orden.push_back(i); });
    // Each task stays inside until two have been inside at once, so a pool
    // that runs them one by one is caught however fast its threads are (a
    // minute is far past any healthy run).
    for (int i = 0; i < 8; ++i) {
      pool.enviar([&] {
        const int ahora = ++dentro;
        for (int m = mayor.load(); ahora > m && !mayor.compare_exchange_weak(m, ahora);) {
        }
        {
          std::unique_lock cerrojo(mutex);
          aviso.notify_all();
          aviso.wait_for(cerrojo, std::chrono::seconds(60), [&] { return mayor.load() > 1; });
        }
        --dentro;
      });
    }
  }  // the destructor runs what was given before it ends the threads
  ASSERT_EQ(orden.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(orden[static_cast<std::size_t>(i)], i);
  EXPECT_GT(mayor.load(), 1);
  EXPECT_LE(mayor.load(), 4);
}

TEST(PoolBloqueante, EjecutarDaElValorOLaExcepcion) {
  PoolBloqueante pool(1);
  EXPECT_EQ(pool.ejecutar([] { return 42; }).get(), 42);
  auto mal = pool.ejecutar([]() -> bool { throw std::runtime_error("roto"); });
  EXPECT_THROW(mal.get(), std::runtime_error);
  // The thread survives a task that threw.
  EXPECT_TRUE(pool.ejecutar([] { return true; }).get());
}

}  // namespace
}  // namespace tovira
