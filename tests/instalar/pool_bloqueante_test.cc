#include "instalar/pool_bloqueante.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tovira {
namespace {

TEST(PoolBloqueante, UnaSerieVaEnOrdenYVariasALaVez) {
  std::vector<int> orden;  // written only by the series' tasks, one at a time
  std::atomic<int> dentro{0}, mayor{0};
  {
    PoolBloqueante pool(4);
    SerieDeTareas serie(pool);
    for (int i = 0; i < 200; ++i) serie.enviar([&orden, i] { orden.push_back(i); });
    for (int i = 0; i < 8; ++i) {
      pool.enviar([&] {
        const int ahora = ++dentro;
        for (int m = mayor.load(); ahora > m && !mayor.compare_exchange_weak(m, ahora);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
