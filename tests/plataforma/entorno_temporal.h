// Sets or unsets one environment variable for the life of the object and puts
// the previous state back afterwards. Tests only: the environment is process
// wide, so no other thread may read it meanwhile.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tovira::prueba {

class VariableTemporal {
 public:
  VariableTemporal(std::string nombre, const std::optional<std::string>& valor) : nombre_(std::move(nombre)) {
    if (const char* antes = std::getenv(nombre_.c_str())) antes_ = antes;
    poner(valor);
  }
  VariableTemporal(const VariableTemporal&) = delete;
  VariableTemporal& operator=(const VariableTemporal&) = delete;
  ~VariableTemporal() { poner(antes_); }

 private:
  void poner(const std::optional<std::string>& valor) {
    if (valor) ::setenv(nombre_.c_str(), valor->c_str(), 1);
    else ::unsetenv(nombre_.c_str());
  }

  std::string nombre_;
  std::optional<std::string> antes_;
};

}  // namespace tovira::prueba
