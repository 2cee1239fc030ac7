// One pending answer to a command call from the page (or any other caller of
// the dispatcher): answered exactly once, from any thread. A Respuesta that is
// dropped without an answer rejects the call, so no call is left hanging.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tovira::plataforma {

enum class Desenlace { resuelta, rechazada };

class Respuesta {
 public:
  // `fin` receives the outcome once: for `resuelta` a compact JSON text, for
  // `rechazada` the error text. It may be called on any thread.
  using Fin = std::function<void(Desenlace, std::string)>;

  explicit Respuesta(Fin fin) : estado_(std::make_shared<Estado>(std::move(fin))) {}

  // Answers with a JSON text (compact). Later answers are ignored.
  void resolver(std::string json) const { estado_->terminar(Desenlace::resuelta, std::move(json)); }
  // Rejects with an error text. Later answers are ignored.
  void rechazar(std::string error) const { estado_->terminar(Desenlace::rechazada, std::move(error)); }
  bool respondida() const { return estado_->hecho.load(); }

 private:
  struct Estado {
    explicit Estado(Fin f) : fin(std::move(f)) {}
    ~Estado() { terminar(Desenlace::rechazada, "la orden terminó sin respuesta"); }
    void terminar(Desenlace d, std::string texto) {
      if (hecho.exchange(true)) return;
      if (fin) fin(d, std::move(texto));
    }
    Fin fin;
    std::atomic<bool> hecho{false};
  };
  std::shared_ptr<Estado> estado_;
};

// The rejection of a call whose command name nobody handles.
inline std::string orden_no_encontrada(std::string_view nombre) {
  std::string texto("Command ");
  texto.append(nombre).append(" not found");
  return texto;
}

}  // namespace tovira::plataforma
