// The URL record behind tovira::url::Url, and the helpers the parser, the
// host parser and the serializer share. Not part of the module's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/resultado.h"

namespace tovira::url::detalle {

struct RegistroUrl {
  std::string esquema;
  std::string usuario;  // percent-encoded
  std::string clave;    // percent-encoded
  // Serialized host (domain, dotted IPv4, "[IPv6]", opaque host or "");
  // nothing when the URL has no host.
  std::optional<std::string> anfitrion;
  std::optional<std::uint16_t> puerto;  // never the scheme's default
  bool opaca = false;                   // the path is `ruta_opaca`
  std::string ruta_opaca;
  std::vector<std::string> segmentos;
  std::optional<std::string> consulta;
  std::optional<std::string> fragmento;

  bool especial() const;
  bool con_credenciales() const { return !usuario.empty() || !clave.empty(); }
};

// ftp, file, http, https, ws, wss.
bool esquema_especial(std::string_view esquema);
// The default port of a special scheme; nothing for file and other schemes.
std::optional<std::uint16_t> puerto_por_defecto(std::string_view esquema);

// The basic URL parser without state override. `base` may be null.
Resultado<RegistroUrl> analizar_registro(std::string_view entrada, const RegistroUrl* base);

// The failures a parse names more than once.
inline constexpr const char* error_host_vacio = "empty host";
inline constexpr const char* error_puerto = "invalid port number";

// The host parser: `especial` is false for non-special schemes (opaque host).
// Gives the serialized host.
Resultado<std::string> analizar_anfitrion(std::string_view entrada, bool especial);

// The URL serializer, and the path serializer alone.
std::string serializar_registro(const RegistroUrl& registro);
std::string serializar_ruta(const RegistroUrl& registro);

}  // namespace tovira::url::detalle
