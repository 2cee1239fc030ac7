// The one shared application state. Built once per process by start-up and
// never rebuilt; every command borrows it. Every field is safe to use from
// several threads at once without a lock of its own.
#pragma once

#include <atomic>
#include <optional>

#include "comun/cancelacion.h"
#include "comun/cerrojo_justo.h"
#include "comun/resultado.h"
#include "documentos/registros.h"
#include "red/cliente_http.h"
#include "url/url.h"

namespace tovira {

// The catalogue kept after its first valid fetch, behind a fair lock that is
// held across the fetch (see cargar_catalogo).
struct CatalogoGuardado {
  CerrojoJusto cerrojo;
  std::optional<Catalogo> catalogo;
};

// The one-operation guard: a lock with a single permit, only ever taken
// without waiting.
class Cerrojo {
 public:
  // Holds the permit until destroyed (or moved from).
  class Permiso {
   public:
    Permiso(Permiso&& otro) noexcept : cerrojo_(std::exchange(otro.cerrojo_, nullptr)) {}
    Permiso& operator=(Permiso&&) = delete;
    ~Permiso() {
      if (cerrojo_ != nullptr) cerrojo_->libres_.fetch_add(1);
    }

   private:
    friend class Cerrojo;
    explicit Permiso(Cerrojo* cerrojo) : cerrojo_(cerrojo) {}
    Cerrojo* cerrojo_;
  };

  // The permit, or nothing when it is held already. Never waits: a
  // compare-and-exchange loop on the count of free permits, so of two
  // simultaneous attempts exactly one succeeds.
  [[nodiscard]] std::optional<Permiso> intentar() {
    int libres = libres_.load();
    while (libres > 0) {
      if (libres_.compare_exchange_weak(libres, libres - 1)) return Permiso(this);
    }
    return std::nullopt;
  }

  int libres() const { return libres_.load(); }

 private:
  std::atomic<int> libres_{1};
};

struct Estado {
  url::Url url_catalogo;
  url::Url url_addons;
  Cliente cliente;
  Cancelacion cancelacion = nueva_cancelacion();
  CatalogoGuardado catalogo_guardado;
  Cerrojo cerrojo;
};

}  // namespace tovira
