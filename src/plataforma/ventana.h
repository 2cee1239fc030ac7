// Window operations of the platform layer, as the core sees them: a window of
// the application and the lookup of a window by its label. The window shell
// implements them; nothing here depends on a GUI toolkit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovira::plataforma {

// One window of the application. Every operation may be called from any
// thread: it is carried out on the window's own thread, soon after the call
// returns. An operation on a window that no longer exists does nothing, and
// a failing operation is not reported, so callers can chain them freely.
class Ventana {
 public:
  virtual ~Ventana() = default;

  virtual void minimizar() = 0;
  virtual void desminimizar() = 0;
  virtual void mostrar() = 0;
  // Raises the window and gives it the keyboard focus.
  virtual void enfocar() = 0;

 protected:
  Ventana() = default;
};

// The application as the core sees it.
class Aplicacion {
 public:
  virtual ~Aplicacion() = default;

  // The window labelled `etiqueta` (compared exactly), or nothing when the
  // application has no such window, for example after it was closed.
  virtual std::shared_ptr<Ventana> ventana(std::string_view etiqueta) = 0;

 protected:
  Aplicacion() = default;
};

// Called in the running copy, on the window's thread, when the program is
// started again without a console switch: the second copy's command line and
// working folder.
using OtraInstancia =
    std::function<void(Aplicacion& aplicacion, std::vector<std::string> argumentos, std::string carpeta)>;

}  // namespace tovira::plataforma
