// src/url: the address parser, resolver and serializer. It uses src/comun
// and ICU, nothing else of the launcher.
//
// Addresses as the WHATWG URL Standard defines them: parsing (absolute, or a
// reference resolved against a base), the parts the launcher reads, the few
// changes it makes, and the Standard's serialization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "comun/resultado.h"
#include "url/detalle/registro.h"

namespace tovira::url {

// A parsed URL. Always valid: the only way to get one is a successful parse.
class Url {
 public:
  // Parses an absolute address. Fails with the text of the first validation
  // error that stops the parse: "empty host", "invalid international domain
  // name", "invalid port number", "invalid IPv4 address", "invalid IPv6
  // address", "invalid domain character", "relative URL without a base", ...
  static Resultado<Url> analizar(std::string_view texto);
  // Parses `referencia` against `base` (a relative reference is resolved by
  // the Standard's rules; an absolute one ignores the base). Same texts.
  static Resultado<Url> analizar(std::string_view referencia, const Url& base);
  // Shorthand for analizar(referencia, *this).
  Resultado<Url> unir(std::string_view referencia) const;

  // The serialization (href).
  const std::string& texto() const { return texto_; }

  // Scheme without ":", lower case ("https").
  std::string esquema() const;
  // User name and password as serialized (percent-encoded); empty when absent.
  std::string usuario() const;
  std::string clave() const;
  // Host as the serialized address writes it: a domain, an IPv4 address, an
  // IPv6 address in brackets, an opaque host; "" when there is none.
  std::string anfitrion() const;
  // Port written in the address; nothing when absent or the scheme's default.
  std::optional<std::uint16_t> puerto() const;
  // Path as serialized: for hierarchical URLs from the first "/" ("" when the
  // path is empty); for opaque paths the opaque text.
  std::string ruta() const;
  // Query without "?" (nothing when absent; "" when present but empty).
  std::optional<std::string> consulta() const;
  // Fragment without "#" (nothing when absent).
  std::optional<std::string> fragmento() const;
  // True for URLs whose path is opaque ("mailto:x", "data:..."), which cannot
  // take path segments.
  bool ruta_opaca() const;
  // The origin's ASCII serialization ("https://example.com:8443"); "null" for
  // opaque origins.
  std::string origen() const;

  // Sets the query as the Standard's search setter does with the given text
  // (nothing removes it, "" leaves it present but empty).
  void poner_consulta(std::optional<std::string_view> consulta);
  // Sets the fragment as the Standard's hash setter does with the given text
  // (nothing removes it, "" leaves it present but empty).
  void poner_fragmento(std::optional<std::string_view> fragmento);
  // Removes user name and password.
  void quitar_credenciales();
  // Appends one path segment to a hierarchical path: "/" unless the path is
  // exactly "/", then `segmento` percent-encoded with the path set ("/", and
  // in special URLs a backslash, are encoded too: it stays one segment). A
  // path longer than "/" that ends in "/" first loses that empty last
  // segment, so "/api/addons" and "/api/addons/" both give
  // "/api/addons/<segmento>". Query and fragment stay. Has no effect on an
  // opaque path, nor for a segment the parser reads as "." or ".." (also
  // spelled with "%2e"), which no serialization can keep as one segment.
  void anadir_segmento(std::string_view segmento);
  // Adds the pair `nombre`=`valor` at the end of the query: "?" first when
  // there is no query, "&" when the query is not empty, nothing when it is
  // present but empty. Both texts are percent-encoded with the component set
  // (so "&", "=", "+" and "#" inside them cannot split the pair), and "'" too
  // in special URLs, as their queries always encode it. A pair of the same
  // name already there stays. The fragment stays.
  void anadir_par_consulta(std::string_view nombre, std::string_view valor);

  friend bool operator==(const Url& a, const Url& b) { return a.texto_ == b.texto_; }

 private:
  explicit Url(detalle::RegistroUrl registro);
  // Recomputes texto_ after a change of registro_.
  void serializar();

  std::string texto_;
  detalle::RegistroUrl registro_;
};

}  // namespace tovira::url
