// A small stand-in for std::expected<T, std::string>, used only where the
// standard library does not offer it. It covers exactly what the launcher's
// code uses: construction from a value or a failure, has_value / bool,
// value(), error(), *, -> and value_or.
#pragma once

#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace tovira::comun::detalle {

// Carries a failure text, so that an `Esperado` built from it takes the error branch even when `T`
// could itself be made from a string.
class Inesperado {
 public:
  explicit Inesperado(std::string texto) : texto_(std::move(texto)) {}
  const std::string& error() const& { return texto_; }
  std::string&& error() && { return std::move(texto_); }

 private:
  std::string texto_;
};

template <class T>
class Esperado {
 public:
  using value_type = T;
  using error_type = std::string;

  Esperado() requires std::is_default_constructible_v<T> : tiene_(true) { new (&valor_) T(); }
  // Esperado and Inesperado are left out here, so copies, moves and failures reach their own
  // constructors; for example, `Esperado<std::string>` built from an `Inesperado` holds an error,
  // not a value.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Esperado> &&
             !std::is_same_v<std::remove_cvref_t<U>, Inesperado>)
  Esperado(U&& v) : tiene_(true) {
    new (&valor_) T(std::forward<U>(v));
  }
  Esperado(const Inesperado& f) : tiene_(false) { new (&error_) std::string(f.error()); }
  Esperado(Inesperado&& f) : tiene_(false) { new (&error_) std::string(std::move(f).error()); }
  Esperado(const Esperado& o) : tiene_(o.tiene_) {
    if (tiene_) new (&valor_) T(o.valor_);
    else new (&error_) std::string(o.error_);
  }
  // The source keeps its flag, so its destructor later ends the moved-from member of the same
  // kind.
  Esperado(Esperado&& o) noexcept : tiene_(o.tiene_) {
    if (tiene_) new (&valor_) T(std::move(o.valor_));
    else new (&error_) std::string(std::move(o.error_));
  }
  // Takes its argument by value, so one body serves copy and move: the live member goes first,
  // then the argument's member is moved into place.
  Esperado& operator=(Esperado o) noexcept {
    destruir();
    tiene_ = o.tiene_;
    if (tiene_) new (&valor_) T(std::move(o.valor_));
    else new (&error_) std::string(std::move(o.error_));
    return *this;
  }
  ~Esperado() { destruir(); }

  bool has_value() const { return tiene_; }
  explicit operator bool() const { return tiene_; }

  // Only `value()` checks, and it aborts instead of throwing; `*` and `->` read `valor_`
  // unchecked, so callers test `has_value()` first.
  T& value() & { comprobar(); return valor_; }
  const T& value() const& { comprobar(); return valor_; }
  T&& value() && { comprobar(); return std::move(valor_); }
  T& operator*() & { return valor_; }
  const T& operator*() const& { return valor_; }
  T&& operator*() && { return std::move(valor_); }
  T* operator->() { return &valor_; }
  const T* operator->() const { return &valor_; }
  template <class U>
  T value_or(U&& otro) const& { return tiene_ ? valor_ : static_cast<T>(std::forward<U>(otro)); }

  const std::string& error() const& { return error_; }
  std::string& error() & { return error_; }
  std::string&& error() && { return std::move(error_); }

 private:
  void comprobar() const {
    if (!tiene_) std::abort();
  }
  void destruir() {
    if (tiene_) valor_.~T();
    else error_.~basic_string();
  }

  // Tells which union member is alive: every constructor sets it and builds only that member, and
  // `destruir` relies on it.
  bool tiene_;
  // Neither member is built automatically; placement new starts each one.
  union {
    T valor_;
    std::string error_;
  };
};

// A default-built one is a success, and `error_` stays empty until a failure sets it.
template <>
class Esperado<void> {
 public:
  using value_type = void;
  using error_type = std::string;

  Esperado() = default;
  Esperado(const Inesperado& f) : tiene_(false), error_(f.error()) {}
  Esperado(Inesperado&& f) : tiene_(false), error_(std::move(f).error()) {}

  bool has_value() const { return tiene_; }
  explicit operator bool() const { return tiene_; }
  void value() const {
    if (!tiene_) std::abort();
  }
  void operator*() const {}
  const std::string& error() const& { return error_; }
  std::string&& error() && { return std::move(error_); }

 private:
  bool tiene_ = true;
  std::string error_;
};

}  // namespace tovira::comun::detalle
