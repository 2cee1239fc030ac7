#include "contexto/memoria.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace tovira::configuracion {
namespace {

// Constant-initialised, so reading it inside operator new allocates nothing.
thread_local bool construyendo = false;

// The standard new handler gives no size, so the request is watched here.
void* reservar(std::size_t bytes) {
  const std::size_t pedidos = bytes == 0 ? 1 : bytes;
  for (;;) {
    if (void* p = std::malloc(pedidos)) return p;
    if (construyendo) memoria_agotada(bytes);
    std::new_handler manejador = std::get_new_handler();
    if (manejador == nullptr) throw std::bad_alloc();
    manejador();
  }
}

void* reservar_sin_excepcion(std::size_t bytes) noexcept {
  try {
    return reservar(bytes);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void memoria_agotada(std::size_t bytes) {
  char texto[80];
  const int n = std::snprintf(texto, sizeof texto, "memory allocation of %zu bytes failed\n", bytes);
  if (n > 0) [[maybe_unused]] auto escrito = ::write(STDERR_FILENO, texto, static_cast<std::size_t>(n));
  ::_exit(7);
}

MarcaDeConstruccion::MarcaDeConstruccion() { construyendo = true; }
MarcaDeConstruccion::~MarcaDeConstruccion() { construyendo = false; }

}  // namespace tovira::configuracion

// Every replaced form allocates with malloc and frees with free, so memory
// from one form may go back through another without a mismatch, also under
// the sanitizers' own allocators.
void* operator new(std::size_t bytes) { return tovira::configuracion::reservar(bytes); }
void* operator new[](std::size_t bytes) { return tovira::configuracion::reservar(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return tovira::configuracion::reservar_sin_excepcion(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return tovira::configuracion::reservar_sin_excepcion(bytes);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
