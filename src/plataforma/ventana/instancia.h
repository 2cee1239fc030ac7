// The single-instance facility: one running copy per user, named after the
// application identifier. A lock file held with flock marks the running copy
// (the kernel frees it when that copy ends, even by a crash); the copy serves
// a local socket beside it, through which a later start hands over its
// command line and working folder and then ends. Needs no session bus.
//
// Both live in the runtime folder: $XDG_RUNTIME_DIR when it is the user's
// own and private (as that folder must be), else a private 0700 folder
// "/tmp/{identifier}-{uid}", else, when another account made that name
// first, "{identifier}-{uid}" in the user's cache folder ($XDG_CACHE_HOME or
// ~/.cache). Only connections of the same user are heard, and a hand-over is
// given only to a copy of the same user. A hand-over is read without
// blocking, so a peer that trickles it holds nothing up.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/fichero.h"
#include "comun/resultado.h"

namespace tovira::plataforma::escritorio {

struct Entrega {
  std::vector<std::string> argumentos;
  std::string carpeta;
  friend bool operator==(const Entrega&, const Entrega&) = default;
};

enum class Papel { primera, segunda };

// One hand-over being read, a piece each time its connection is readable.
class EntregaEnCamino {
 public:
  enum class Paso {
    sigue,  // more is to come: read again when the descriptor is readable
    lista,  // all of it is here (and acknowledged): `tomar`
    mala,   // malformed, too long, or the connection failed: drop it
  };
  // The connection to watch for readability (non-blocking).
  int descriptor() const { return conexion_.get(); }
  // Reads what has arrived, never waiting.
  [[nodiscard]] Paso leer();
  Entrega tomar() { return std::move(entrega_); }

 private:
  friend class InstanciaUnica;
  explicit EntregaEnCamino(Descriptor conexion) : conexion_(std::move(conexion)) {}
  Descriptor conexion_;
  std::string mensaje_;
  Entrega entrega_;
};

class InstanciaUnica {
 public:
  // Takes the lock for `identificador`, or, when another copy holds it, hands
  // that copy `entrega` and gives an instance whose papel() is `segunda`.
  // Fails with "no se puede usar {path}: {error}", "la carpeta {path} no es
  // privada", "la copia en marcha no contesta: {error}" or "la copia en
  // marcha es de otro usuario".
  static Resultado<InstanciaUnica> reclamar(std::string_view identificador, const Entrega& entrega);

  InstanciaUnica(InstanciaUnica&& otra) noexcept;
  InstanciaUnica& operator=(InstanciaUnica&& otra) noexcept;
  InstanciaUnica(const InstanciaUnica&) = delete;
  InstanciaUnica& operator=(const InstanciaUnica&) = delete;
  ~InstanciaUnica();

  Papel papel() const { return papel_; }

  // The listening socket of the running copy (non-blocking), to watch for
  // readability; -1 for a second copy.
  int descriptor() const { return escucha_.get(); }

  // Accepts one pending connection of this user without waiting (another
  // user's are dropped unheard); nothing when none is pending.
  [[nodiscard]] std::optional<EntregaEnCamino> aceptar();

  // Accepts one pending connection and reads its hand-over within `plazo`
  // overall. Nothing when no connection is pending, or the message is
  // malformed or not all there in time.
  [[nodiscard]] std::optional<Entrega> atender(std::chrono::milliseconds plazo = std::chrono::seconds(1));

 private:
  InstanciaUnica() = default;

  Papel papel_ = Papel::primera;
  Descriptor cerrojo_;  // held, it is the lock; closed last
  Descriptor escucha_;
  std::string ruta_del_enchufe_;
};

// The runtime folder for `identificador`, created when it is the private one.
Resultado<std::string> carpeta_de_ejecucion(std::string_view identificador);

// This process's command line (program path first) and working folder.
Entrega entrega_de_este_proceso();

}  // namespace tovira::plataforma::escritorio
