// Memory exhaustion while the generated context is built.
//
// The program's global operator new (every form but the aligned ones) is
// replaced in memoria.cc. On a thread marked with `MarcaDeConstruccion` a
// request that the system cannot meet ends the process at once through
// `memoria_agotada` with the size asked for; on every other thread it acts as
// the standard one: the new handler, then std::bad_alloc (nothrow forms give
// null).
#pragma once

#include <cstddef>

namespace tovira::configuracion {

// Writes "memory allocation of {bytes} bytes failed" and a line end to
// standard error and ends the process at once with code 7: nothing is
// unwound or released. It allocates nothing.
[[noreturn]] void memoria_agotada(std::size_t bytes);

// Marks the calling thread as the one building the context for the object's
// lifetime. One per thread at a time.
class MarcaDeConstruccion {
 public:
  MarcaDeConstruccion();
  ~MarcaDeConstruccion();
  MarcaDeConstruccion(const MarcaDeConstruccion&) = delete;
  MarcaDeConstruccion& operator=(const MarcaDeConstruccion&) = delete;
};

}  // namespace tovira::configuracion
