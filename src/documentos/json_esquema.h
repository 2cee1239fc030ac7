// The strict JSON form shared by every record of the launcher: the short
// declaration per record type that drives one reader (documentos/json_lector.h)
// and one writer (documentos/json_escritor.h).
//
// A record is a plain struct. It is declared to this machinery by a function
// found by argument-dependent lookup in the record's namespace:
//
//   const esquema::Estructura& esquema_de(const Fichero*) {
//     static const esquema::Estructura e("Fichero", {
//         esquema::requerido<&Fichero::ruta>("ruta"),
//         esquema::opcional<&Fichero::bytes>("bytes"),
//     });
//     return e;
//   }
//
// Fields are listed in declaration order, which is the order of the array form
// and of the written members. An optional field keeps the value the struct's
// default member initialiser gives it when its key is absent.
//
// Field types: std::string, std::uint64_t, std::uint32_t, bool, double,
// std::vector<X>, std::map<std::string, X> (kept in byte order of the keys),
// std::optional<X> (null when empty), another declared record, and
// nlohmann::json (any well-formed value).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "comun/resultado.h"

namespace tovira::esquema {

struct Tipo;
struct Estructura;

enum class Clase { texto, natural64, natural32, booleano, real, lista, mapa, opcion, registro, libre };
enum class Presencia { requerida, opcional };

// How the reader and the writer handle one C++ type.
struct Tipo {
  Clase clase;
  const Estructura& (*estructura)();  // records: their declaration
  const Tipo& (*elemento)();          // lists, maps and options: the element type
  // Lists, maps and options: a fresh element to read into (for maps under
  // `*clave`, replacing an earlier value of the same key; an option is given
  // a value).
  void* (*anadir)(void* contenedor, std::string* clave);
  void (*vaciar)(void* contenedor);  // options: left without a value
  nlohmann::ordered_json (*a_json)(const Tipo& tipo, const void* valor);
};

// One declared field of a record.
struct Campo {
  std::string_view clave;
  Presencia presencia;
  const Tipo& (*tipo)();
  void* (*en)(void* registro);
  const void* (*en_const)(const void* registro);
};

// The declaration of one record type: its name ("Fichero", used in error
// texts as "struct Fichero") and its fields in declaration order (at most 64).
struct Estructura {
  Estructura(std::string nombre, std::vector<Campo> campos);
  std::string nombre;
  std::vector<Campo> campos;
};

template <class T>
concept ConEsquema = requires(const T* p) {
  { esquema_de(p) } -> std::same_as<const Estructura&>;
};

template <class T>
struct TipoDe;  // left undefined: the type has no JSON form

template <class T>
const Tipo& tipo_de() {
  return TipoDe<T>::tipo;
}

nlohmann::ordered_json registro_a_json(const Tipo& tipo, const void* valor);
nlohmann::ordered_json escalar_a_json(const Tipo& tipo, const void* valor);
nlohmann::ordered_json libre_a_json(const Tipo& tipo, const void* valor);

template <>
struct TipoDe<std::string> {
  static constexpr Tipo tipo{Clase::texto, nullptr, nullptr, nullptr, nullptr, &escalar_a_json};
};
template <>
struct TipoDe<std::uint64_t> {
  static constexpr Tipo tipo{Clase::natural64, nullptr, nullptr, nullptr, nullptr, &escalar_a_json};
};
template <>
struct TipoDe<std::uint32_t> {
  static constexpr Tipo tipo{Clase::natural32, nullptr, nullptr, nullptr, nullptr, &escalar_a_json};
};
template <>
struct TipoDe<bool> {
  static constexpr Tipo tipo{Clase::booleano, nullptr, nullptr, nullptr, nullptr, &escalar_a_json};
};
template <>
struct TipoDe<double> {
  static constexpr Tipo tipo{Clase::real, nullptr, nullptr, nullptr, nullptr, &escalar_a_json};
};
template <>
struct TipoDe<nlohmann::json> {
  static constexpr Tipo tipo{Clase::libre, nullptr, nullptr, nullptr, nullptr, &libre_a_json};
};

template <class X>
struct TipoDe<std::vector<X>> {
  static void* anadir(void* contenedor, std::string*) {
    return &static_cast<std::vector<X>*>(contenedor)->emplace_back();
  }
  static nlohmann::ordered_json a_json(const Tipo&, const void* valor) {
    const auto& lista = *static_cast<const std::vector<X>*>(valor);
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    j.get_ref<nlohmann::ordered_json::array_t&>().reserve(lista.size());
    const Tipo& t = tipo_de<X>();
    for (const X& x : lista) j.push_back(t.a_json(t, &x));
    return j;
  }
  static constexpr Tipo tipo{Clase::lista, nullptr, &tipo_de<X>, &anadir, nullptr, &a_json};
};

template <class X>
struct TipoDe<std::map<std::string, X>> {
  static void* anadir(void* contenedor, std::string* clave) {
    X& x = (*static_cast<std::map<std::string, X>*>(contenedor))[std::move(*clave)];
    x = X{};
    return &x;
  }
  static nlohmann::ordered_json a_json(const Tipo&, const void* valor) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    const Tipo& t = tipo_de<X>();
    // std::map iterates in ascending byte order (char_traits compares as unsigned char).
    for (const auto& [k, x] : *static_cast<const std::map<std::string, X>*>(valor)) j[k] = t.a_json(t, &x);
    return j;
  }
  static constexpr Tipo tipo{Clase::mapa, nullptr, &tipo_de<X>, &anadir, nullptr, &a_json};
};

template <class X>
struct TipoDe<std::optional<X>> {
  static void* anadir(void* contenedor, std::string*) { return &static_cast<std::optional<X>*>(contenedor)->emplace(); }
  static void vaciar(void* contenedor) { static_cast<std::optional<X>*>(contenedor)->reset(); }
  static nlohmann::ordered_json a_json(const Tipo&, const void* valor) {
    const auto& opcion = *static_cast<const std::optional<X>*>(valor);
    if (!opcion) return nullptr;
    const Tipo& t = tipo_de<X>();
    return t.a_json(t, &*opcion);
  }
  static constexpr Tipo tipo{Clase::opcion, nullptr, &tipo_de<X>, &anadir, &vaciar, &a_json};
};

template <ConEsquema T>
struct TipoDe<T> {
  static const Estructura& estructura() { return esquema_de(static_cast<const T*>(nullptr)); }
  static constexpr Tipo tipo{Clase::registro, &estructura, nullptr, nullptr, nullptr, &registro_a_json};
};

template <auto M>
struct Miembro;
template <class C, class V, V C::*M>
struct Miembro<M> {
  using Valor = V;
  static void* en(void* r) { return &(static_cast<C*>(r)->*M); }
  static const void* en_const(const void* r) { return &(static_cast<const C*>(r)->*M); }
};

// A field that must be given (by key, or by position in the array form).
template <auto M>
Campo requerido(std::string_view clave) {
  using Mi = Miembro<M>;
  return {clave, Presencia::requerida, &tipo_de<typename Mi::Valor>, &Mi::en, &Mi::en_const};
}

// A field that keeps its default when absent.
template <auto M>
Campo opcional(std::string_view clave) {
  using Mi = Miembro<M>;
  return {clave, Presencia::opcional, &tipo_de<typename Mi::Valor>, &Mi::en, &Mi::en_const};
}

}  // namespace tovira::esquema
