// The single-instance facility: one running copy per user, named after the
// application identifier. A lock file held with flock marks the running copy
// (the kernel frees it when that copy ends, even by a crash); the copy serves
// a local socket beside it, through which a later start hands over its
// command line and working folder and then ends. Needs no session bus.
//
// Both live in the runtime folder: $XDG_RUNTIME_DIR, or else a private 0700
// folder "/tmp/{identifier}-{uid}". Only connections of the same user are
// heard.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/resultado.h"

namespace tovira::plataforma::escritorio {

struct Entrega {
  std::vector<std::string> argumentos;
  std::string carpeta;
  friend bool operator==(const Entrega&, const Entrega&) = default;
};

enum class Papel { primera, segunda };

class InstanciaUnica {
 public:
  // Takes the lock for `identificador`, or, when another copy holds it, hands
  // that copy `entrega` and gives an instance whose papel() is `segunda`.
  // Fails with "no se puede usar {path}: {error}", "la carpeta {path} no es
  // privada" or "la copia en marcha no contesta: {error}".
  static Resultado<InstanciaUnica> reclamar(std::string_view identificador, const Entrega& entrega);

  InstanciaUnica(InstanciaUnica&& otra) noexcept;
  InstanciaUnica& operator=(InstanciaUnica&& otra) noexcept;
  InstanciaUnica(const InstanciaUnica&) = delete;
  InstanciaUnica& operator=(const InstanciaUnica&) = delete;
  ~InstanciaUnica();

  Papel papel() const { return papel_; }

  // The listening socket of the running copy (non-blocking), to watch for
  // readability; -1 for a second copy.
  int descriptor() const { return escucha_; }

  // Accepts one pending connection and reads its hand-over. Nothing when no
  // connection is pending, the peer belongs to another user, or the message
  // is malformed or does not arrive within a second.
  std::optional<Entrega> atender();

 private:
  InstanciaUnica() = default;

  Papel papel_ = Papel::primera;
  int cerrojo_ = -1;
  int escucha_ = -1;
  std::string ruta_del_enchufe_;
};

// The runtime folder for `identificador`, created when it is the private one.
Resultado<std::string> carpeta_de_ejecucion(std::string_view identificador);

// This process's command line (program path first) and working folder.
Entrega entrega_de_este_proceso();

}  // namespace tovira::plataforma::escritorio
