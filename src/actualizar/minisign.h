// Verification of minisign signatures (Ed25519 through libsodium).
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of
// "Ed", an 8-byte key id and the 32-byte Ed25519 public key.
// A signature file is four lines: "untrusted comment: ...", the base64 of the
// algorithm ("Ed": Ed25519 over the data itself; "ED": Ed25519 over the
// BLAKE2b-512 digest of the data), the signer's 8-byte key id and the 64-byte
// signature; "trusted comment: {comment}"; and the base64 of the global
// signature, Ed25519 over the 64-byte signature followed by the comment.
// Lines may end in "\r\n"; a final line feed is optional.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "comun/resultado.h"

namespace tovira::actualizar {

// How the first line of a key or signature file begins.
inline constexpr std::string_view comentario_libre = "untrusted comment:";

struct ClavePublica {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> clave{};
};

// Reads the text of a public-key file. Fails with "la clave pública no es
// una clave minisign".
Resultado<ClavePublica> leer_clave_publica(std::string_view fichero);

// The same from the base64 of the whole file (how the configuration keeps
// it). Same text, also for base64 that does not decode.
Resultado<ClavePublica> leer_clave_publica_base64(std::string_view base64);

// The key id as minisign prints it: the 8 bytes read as a little-endian
// number, in upper-case hexadecimal without leading zeros.
std::string id_en_texto(const std::array<std::uint8_t, 8>& id);

// Checks `datos` against the text of a signature file with `clave`. Gives the
// trusted comment. Fails with:
//  - "la firma no es una firma minisign" (shape, base64, unknown algorithm);
//  - "la firma es de otra clave ({id de la firma}, se esperaba {id de la clave})";
//  - "la firma no corresponde al paquete" (the data signature fails);
//  - "el comentario de confianza de la firma no es válido" (the global
//    signature fails: the trusted comment or the signature was changed).
Resultado<std::string> verificar_firma(std::string_view datos, std::string_view firma, const ClavePublica& clave);

// The bytes of standard base64 text (padding required; line feeds and
// carriage returns skipped), or nothing when it does not decode.
[[nodiscard]] std::optional<std::string> desde_base64(std::string_view base64);

}  // namespace tovira::actualizar
