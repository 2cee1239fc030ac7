// The console tests' output: whole lines under one lock, and a standard
// output that can break (a closed pipe, a full disk). Once a line cannot be
// written the run is told to stop, so the test ends with that failure
// instead of going on unseen.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "comun/cancelacion.h"

namespace tovira {

// Writes `linea` and a line feed to `donde` whole, under the lock that every
// console line takes, and flushes it. Gives 0 or the errno of the failure.
[[nodiscard]] int escribir_linea(std::FILE* donde, std::string_view linea);

// Standard output of one console run. `escribir` writes a line; the first
// failure is kept and sets `cancelacion` (when given), so that a running
// install stops at its next check point.
class SalidaDeConsola {
 public:
  explicit SalidaDeConsola(Cancelacion cancelacion = {}) : cancelacion_(std::move(cancelacion)) {}
  void escribir(std::string_view linea);
  // "no se puede escribir en la salida: {system text}" once a line failed.
  [[nodiscard]] std::optional<std::string> fallo() const;

 private:
  Cancelacion cancelacion_;
  mutable std::mutex cerrojo_;
  int error_ = 0;
};

}  // namespace tovira
