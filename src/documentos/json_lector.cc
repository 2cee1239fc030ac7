/*
 * Reads one JSON document straight into an object described at run time by `Tipo` and
 * `Estructura`, with no intermediate tree. `leer` runs the library's SAX parser over a `Cursor`
 * that records how far it has read. `Manejador` takes each event, finds through its stack of
 * `Marco` frames where the value belongs, unwraps options, checks the kind and writes through
 * untyped pointers. Record frames mark given fields in a 64-bit mask, which is checked for
 * required fields when the frame closes. The handler's own failures get a line and column from the
 * cursor; the parser's errors keep their own text.
 */
#include "documentos/json_lector.h"

#include <cstdlib>
#include <exception>
#include <iterator>

namespace tovira::esquema {

// Aborting here means a schema with a 65th field fails when its static `Estructura` is first
// built, before any document is read, so bit shifts by `i` in `clave` and `cerrar` stay below 64.
Estructura::Estructura(std::string n, std::vector<Campo> c) : nombre(std::move(n)), campos(std::move(c)) {
  // The reader keeps the given fields of one record in a 64-bit mask.
  if (campos.size() > 64) std::abort();
}

namespace {

// Nesting of arrays and objects, skipped values included, stops here.
constexpr std::size_t nivel_maximo = 127;

enum class Forma { objeto, lista };

// A scalar as the parser reports it.
struct Escalar {
  // Only the member that matches `es` holds a meaningful value; the others keep their defaults.
  enum class Es { nulo, booleano, negativo, natural, real, texto } es;
  bool booleano = false;
  std::int64_t negativo = 0;
  std::uint64_t natural = 0;
  double real = 0;
  // Points into the parser's own buffer, so it is valid only during the callback that built this
  // scalar.
  const std::string* cifra = nullptr;  // the number's text, for `real`
  // Also the parser's buffer; `escalar` and `escalar_libre` move out of it instead of copying.
  std::string* texto = nullptr;
};

// Where the next value goes; `tipo` null means the value is skipped.
struct Destino {
  void* objeto = nullptr;
  const Tipo* tipo = nullptr;
};

// One array or object being read.
struct Marco {
  Marco(const Tipo* t, void* o, Forma f) : tipo(t), objeto(o), forma(f) {}
  const Tipo* tipo;  // null: skipped
  void* objeto;
  Forma forma;
  std::size_t cuenta = 0;    // values seen so far
  int campo = -1;            // record in object form: field of the pending key, -1 skips
  std::uint64_t vistos = 0;  // record: fields given
  std::string clave;         // map or free object: pending key
};

// The wording after "expected" in type and value errors; a record gives its declared name, for
// example "struct Juego".
std::string esperado(const Tipo& t) {
  switch (t.clase) {
    case Clase::texto: return "a string";
    case Clase::natural64: return "u64";
    case Clase::natural32: return "u32";
    case Clase::booleano: return "a boolean";
    case Clase::real: return "f64";
    case Clase::lista: return "a sequence";
    case Clase::mapa: return "a map";
    case Clase::opcion: return "option";
    case Clase::registro: return "struct " + t.estructura().nombre;
    case Clase::libre: return "any value";
  }
  return "a value";
}

// Text with no '.', 'e' or 'E' is integer text. A digit string too large for 64 bits reaches
// `number_float` with such text, so it is still described as an integer, while "2.0" and "1e3"
// count as floating point.
bool es_entero(const std::string& cifra) { return cifra.find_first_of(".eE") == std::string::npos; }

std::string descripcion(const Escalar& e) {
  switch (e.es) {
    case Escalar::Es::nulo: return "null";
    case Escalar::Es::booleano: return e.booleano ? "boolean `true`" : "boolean `false`";
    // "-0" arrives here with the value 0, which `to_string` would print as "0", so the sign is
    // restored by hand.
    case Escalar::Es::negativo: return "integer `" + (e.negativo == 0 ? std::string("-0") : std::to_string(e.negativo)) + "`";
    case Escalar::Es::natural: return "integer `" + std::to_string(e.natural) + "`";
    case Escalar::Es::real: return (es_entero(*e.cifra) ? "integer `" : "floating point `") + *e.cifra + "`";
    case Escalar::Es::texto: {
      const std::string& s = *e.texto;
      // Strings of at most 32 printable ASCII bytes are quoted in the message; longer ones, or
      // ones holding control or non-ASCII bytes, are only called "string", which keeps log lines
      // short and on one line.
      bool corto = s.size() <= 32;
      for (unsigned char c : s) corto = corto && c >= 0x20 && c < 0x7f;
      return corto ? "string \"" + s + "\"" : "string";
    }
  }
  return "a value";
}

// For example a `true` into a u64 field gives "invalid type: boolean `true`, expected u64".
std::string tipo_invalido(std::string_view encontrado, const Tipo& t) {
  return "invalid type: " + std::string(encontrado) + ", expected " + esperado(t);
}

// 1 gives "1 element", 3 gives "3 elements".
std::string elementos(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// Turns a scalar into a free JSON value for `Clase::libre` destinations; strings are moved out of
// the parser's buffer.
nlohmann::json escalar_libre(Escalar& e) {
  switch (e.es) {
    case Escalar::Es::nulo: return nullptr;
    case Escalar::Es::booleano: return e.booleano;
    case Escalar::Es::negativo: return e.negativo;
    case Escalar::Es::natural: return e.natural;
    case Escalar::Es::real: return e.real;
    case Escalar::Es::texto: return std::move(*e.texto);
  }
  return nullptr;
}

// Drives the readers: one SAX handler for the whole document with an explicit
// stack of open arrays and objects, so nesting costs no native stack.
class Manejador {
 public:
  // The stack starts empty, so the first value of the document goes to `raiz_`.
  Manejador(void* raiz, const Tipo& tipo) : raiz_{raiz, &tipo} {}

  bool null() { return escalar({Escalar::Es::nulo}); }
  bool boolean(bool v) {
    Escalar e{Escalar::Es::booleano};
    e.booleano = v;
    return escalar(e);
  }
  bool number_integer(std::int64_t v) {  // only numbers written with a minus sign come here
    Escalar e{Escalar::Es::negativo};
    e.negativo = v;
    return escalar(e);
  }
  bool number_unsigned(std::uint64_t v) {
    Escalar e{Escalar::Es::natural};
    e.natural = v;
    return escalar(e);
  }
  bool number_float(double v, const std::string& cifra) {
    Escalar e{Escalar::Es::real};
    e.real = v;
    e.cifra = &cifra;
    return escalar(e);
  }
  bool string(std::string& v) {
    Escalar e{Escalar::Es::texto};
    e.texto = &v;
    return escalar(e);
  }
  bool binary(nlohmann::json::binary_t&) { return fallar("binary values are not JSON"); }
  bool start_object(std::size_t) { return abrir(Forma::objeto); }
  bool start_array(std::size_t) { return abrir(Forma::lista); }
  bool end_object() { return cerrar(); }
  bool end_array() { return cerrar(); }
  // The parser sends keys only inside an object, so the stack has a frame here.
  bool key(std::string& k) { return clave(pila_.back(), k); }
  // `propio_` stays false so that `leer` passes this text on without adding a position of its own.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    std::string_view texto = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!texto.empty() && texto.front() == '[') {
      if (auto fin = texto.find("] "); fin != std::string_view::npos) texto.remove_prefix(fin + 2);
    }
    error_ = texto;
    propio_ = false;
    return false;
  }

  const std::string& error() const { return error_; }
  bool error_propio() const { return propio_; }

 private:
  // Returning false makes `sax_parse` stop at once and return false; `propio_` tells `leer` to add
  // the cursor's position.
  bool fallar(std::string texto) {
    error_ = std::move(texto);
    propio_ = true;
    return false;
  }

  // Finds where the next value goes and counts it in the enclosing frame. For a record read as an
  // array, the count picks the field: the third value gives index 2.
  bool destino(Destino& d) {
    if (pila_.empty()) {
      d = raiz_;
      return true;
    }
    Marco& m = pila_.back();
    if (m.tipo == nullptr) {
      d = {};
      return true;
    }
    // Counted before the switch, so in array form `cuenta - 1` is the field's index and `cerrar`
    // can compare the count against required positions.
    ++m.cuenta;
    switch (m.tipo->clase) {
      case Clase::lista:
      case Clase::mapa:
        d = {m.tipo->anadir(m.objeto, &m.clave), &m.tipo->elemento()};
        return true;
      case Clase::libre: {
        auto& j = *static_cast<nlohmann::json*>(m.objeto);
        if (m.forma == Forma::objeto) {
          // A repeated key reuses the existing entry and resets it to null, so the last value
          // wins.
          nlohmann::json& v = j[std::move(m.clave)];
          v = nullptr;
          d = {&v, m.tipo};
        } else {
          j.push_back(nullptr);
          d = {&j.back(), m.tipo};
        }
        return true;
      }
      case Clase::registro: {
        const Estructura& e = m.tipo->estructura();
        std::size_t i;
        if (m.forma == Forma::objeto) {
          // An undeclared key leaves `campo` at -1; its value, nested containers included, is
          // parsed and dropped.
          if (m.campo < 0) {
            d = {};
            return true;
          }
          i = static_cast<std::size_t>(m.campo);
        } else {
          i = m.cuenta - 1;
          // For a 3-field record, a fourth value gives i = 3 and "invalid length, more than 3
          // elements, expected struct X with 3 elements".
          if (i >= e.campos.size())
            return fallar("invalid length, more than " + elementos(e.campos.size()) + ", expected struct " +
                          e.nombre + " with " + elementos(e.campos.size()));
        }
        const Campo& c = e.campos[i];
        d = {c.en(m.objeto), &c.tipo()};
        return true;
      }
      default:
        // `abrir` pushes typed frames only for records, free values, lists and maps, so any other
        // kind here is an internal inconsistency.
        return fallar("internal: no container");
    }
  }

  // An option takes the value into its own element; null empties it.
  static bool abrir_opcion(Destino& d, bool nulo) {
    // Each option layer gets an element through `anadir`, and `d` moves into it. A null empties
    // the outermost option and returns false, which tells callers that the null is used up. A
    // skipped destination passes through unchanged.
    while (d.tipo != nullptr && d.tipo->clase == Clase::opcion) {
      if (nulo) {
        d.tipo->vaciar(d.objeto);
        return false;
      }
      d = {d.tipo->anadir(d.objeto, nullptr), &d.tipo->elemento()};
    }
    return true;
  }

  bool escalar(Escalar e) {
    Destino d;
    if (!destino(d)) return false;
    // A null taken by an option is done; this counts as success, not as an error.
    if (!abrir_opcion(d, e.es == Escalar::Es::nulo)) return true;
    // Skipped values are accepted with no type check.
    if (d.tipo == nullptr) return true;
    switch (d.tipo->clase) {
      case Clase::texto:
        if (e.es != Escalar::Es::texto) return fallar(tipo_invalido(descripcion(e), *d.tipo));
        *static_cast<std::string*>(d.objeto) = std::move(*e.texto);
        return true;
      case Clase::natural64:
      case Clase::natural32:
        if (e.es == Escalar::Es::natural) {
          if (d.tipo->clase == Clase::natural64) {
            *static_cast<std::uint64_t*>(d.objeto) = e.natural;
            return true;
          }
          // 4294967295 fits a u32 field; 4294967296 falls through to the "invalid value" error.
          if (e.natural <= 0xffffffffu) {
            *static_cast<std::uint32_t*>(d.objeto) = static_cast<std::uint32_t>(e.natural);
            return true;
          }
        }
        // Negative integers and integers beyond 64 bits are numbers of the wrong value, not of the wrong kind.
        if (e.es == Escalar::Es::natural || e.es == Escalar::Es::negativo ||
            (e.es == Escalar::Es::real && es_entero(*e.cifra)))
          return fallar("invalid value: " + descripcion(e) + ", expected " + esperado(*d.tipo));
        return fallar(tipo_invalido(descripcion(e), *d.tipo));
      case Clase::booleano:
        if (e.es != Escalar::Es::booleano) return fallar(tipo_invalido(descripcion(e), *d.tipo));
        *static_cast<bool*>(d.objeto) = e.booleano;
        return true;
      case Clase::real:
        switch (e.es) {
          // Naturals above 2^53 may be rounded by this conversion.
          case Escalar::Es::natural: *static_cast<double*>(d.objeto) = static_cast<double>(e.natural); return true;
          case Escalar::Es::negativo: *static_cast<double*>(d.objeto) = static_cast<double>(e.negativo); return true;
          case Escalar::Es::real: *static_cast<double*>(d.objeto) = e.real; return true;
          default: return fallar(tipo_invalido(descripcion(e), *d.tipo));
        }
      case Clase::libre:
        *static_cast<nlohmann::json*>(d.objeto) = escalar_libre(e);
        return true;
      default:
        return fallar(tipo_invalido(descripcion(e), *d.tipo));
    }
  }

  bool abrir(Forma forma) {
    Destino d;
    if (!destino(d)) return false;
    // Checked after `destino`, so the container still counts as a value of its parent.
    if (pila_.size() + 1 > nivel_maximo) return fallar("recursion limit exceeded");
    // Containers are never null, so this only unwraps options and its result can be ignored.
    abrir_opcion(d, false);
    if (d.tipo != nullptr) {
      const Clase c = d.tipo->clase;
      const bool vale = c == Clase::registro || c == Clase::libre ||
                        (c == Clase::lista && forma == Forma::lista) || (c == Clase::mapa && forma == Forma::objeto);
      // For example an array where a map is declared gives "invalid type: sequence, expected a
      // map".
      if (!vale) return fallar(tipo_invalido(forma == Forma::objeto ? "map" : "sequence", *d.tipo));
      // The free value is reset to an empty object or array so that the events that follow fill it
      // from scratch.
      if (c == Clase::libre)
        *static_cast<nlohmann::json*>(d.objeto) =
            forma == Forma::objeto ? nlohmann::json::object() : nlohmann::json::array();
    }
    // Pushed even for skipped containers, so their close events still pop a frame and they count
    // toward the nesting limit.
    pila_.emplace_back(d.tipo, d.objeto, forma);
    return true;
  }

  // Non-record frames keep the key for `destino`. Record frames look it up among the declared
  // keys, one by one; only declared keys are tested for repeats, so an undeclared key may appear
  // any number of times.
  bool clave(Marco& m, std::string& k) {
    if (m.tipo == nullptr) return true;
    if (m.tipo->clase != Clase::registro) {
      m.clave = std::move(k);
      return true;
    }
    const Estructura& e = m.tipo->estructura();
    // Reset first, so an unknown key that follows a known one does not reuse the earlier field.
    m.campo = -1;
    for (std::size_t i = 0; i < e.campos.size(); ++i) {
      if (e.campos[i].clave != k) continue;
      if (m.vistos & (std::uint64_t{1} << i)) return fallar("duplicate field `" + k + "`");
      m.vistos |= std::uint64_t{1} << i;
      m.campo = static_cast<int>(i);
      break;
    }
    return true;
  }

  bool cerrar() {
    // Moved out before `pop_back` destroys the frame.
    const Marco m = std::move(pila_.back());
    pila_.pop_back();
    if (m.tipo == nullptr || m.tipo->clase != Clase::registro) return true;
    const Estructura& e = m.tipo->estructura();
    for (std::size_t i = 0; i < e.campos.size(); ++i) {
      if (e.campos[i].presencia != Presencia::requerida) continue;
      // In array form, a required field fails only when the array ended before its index. With 3
      // fields of which only the last is optional, 2 values pass, but 1 value gives "invalid
      // length 1, expected struct X with 3 elements".
      if (m.forma == Forma::objeto && !(m.vistos & (std::uint64_t{1} << i)))
        return fallar("missing field `" + std::string(e.campos[i].clave) + "`");
      if (m.forma == Forma::lista && i >= m.cuenta)
        return fallar("invalid length " + std::to_string(m.cuenta) + ", expected struct " + e.nombre + " with " +
                      elementos(e.campos.size()));
    }
    return true;
  }

  // `raiz_` receives the top value; `pila_` holds the open containers, innermost last; `propio_`
  // is true when the handler itself failed.
  Destino raiz_;
  std::vector<Marco> pila_;
  std::string error_;
  bool propio_ = false;
};

// A byte iterator that tells how far the parser has read, so that our own
// failures can name a line and a column as the parser's own do.
class Cursor {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  Cursor() = default;
  // Every copy of the cursor shares `avance`, so the parser's copies still report their progress
  // to `leer`.
  Cursor(const char* p, const char** avance) : p_(p), avance_(avance) {}
  reference operator*() const { return *p_; }
  Cursor& operator++() {
    *avance_ = ++p_;
    return *this;
  }
  Cursor operator++(int) {
    Cursor antes = *this;
    ++*this;
    return antes;
  }
  // Only positions are compared; two cursors at the same byte are equal whatever `avance` they
  // share.
  bool operator==(const Cursor& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** avance_ = nullptr;
};

std::string posicion(std::string_view entrada, std::size_t leidos) {
  std::size_t linea = 1, columna = 0;
  for (std::size_t i = 0; i < leidos && i < entrada.size(); ++i) {
    if (entrada[i] == '\n') {
      ++linea;
      columna = 0;
    } else {
      ++columna;
    }
  }
  return " at line " + std::to_string(linea) + ", column " + std::to_string(columna);
}

}  // namespace

Resultado<void> leer(std::string_view entrada, void* destino, const Tipo& tipo) {
  // The parser would skip a byte-order mark; documents must not carry one.
  if (entrada.starts_with("\xEF\xBB\xBF")) return fallo("byte order mark not allowed at line 1, column 1");
  // Exceptions thrown while the handler builds values, or by the library, become failures instead
  // of leaving this function.
  try {
    Manejador manejador(destino, tipo);
    const char* avance = entrada.data();
    Cursor inicio(entrada.data(), &avance), fin(entrada.data() + entrada.size(), &avance);
    // Strict mode makes any text after the value fail, and comments are not accepted.
    if (nlohmann::json::sax_parse(inicio, fin, &manejador, nlohmann::json::input_format_t::json, true, false)) {
      // The parser takes a NUL byte for the end of the input. No JSON text
      // holds one (raw NUL is neither white space nor allowed in a string), so
      // after a complete value it can only be trailing text.
      if (const auto nul = entrada.find('\0'); nul != std::string_view::npos)
        return fallo("trailing characters" + posicion(entrada, nul + 1));
      return {};
    }
    // The parser's messages already hold their own position.
    if (!manejador.error_propio()) return fallo(manejador.error());
    // `avance` is how far the parser had read when the failing event fired.
    return fallo(manejador.error() + posicion(entrada, static_cast<std::size_t>(avance - entrada.data())));
  } catch (const std::exception& e) {
    return fallo(std::string("JSON reader: ") + e.what());
  }
}

}  // namespace tovira::esquema
