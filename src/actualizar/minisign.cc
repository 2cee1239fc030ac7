/*
 * Verifies minisign signatures with libsodium's Ed25519. `lineas` splits the key or signature text
 * into lines, and `base64_de` decodes each base64 line to an exact byte count.
 * `leer_clave_publica` takes the 8-byte id and the 32-byte key from a key file. `verificar_firma`
 * then checks the signature's shape and key id, the signature over the data (or over its BLAKE2b
 * digest), and finally the global signature that binds the trusted comment.
 */
#include "actualizar/minisign.h"

#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace tovira::actualizar {

namespace {

constexpr std::string_view comentario_confianza = "trusted comment: ";
constexpr const char* texto_clave_no_minisign = "la clave pública no es una clave minisign";
constexpr const char* texto_firma_ajena = "la firma no corresponde al paquete";

bool sodio_listo() {
  // The static initializer runs `sodium_init` only once, even across threads; 0 means just started
  // and 1 means already started, so only -1 counts as failure.
  static const bool listo = sodium_init() >= 0;
  return listo;
}

// The lines of a small text file, without their "\r\n" or "\n"; a final line
// feed does not add an empty line.
std::vector<std::string_view> lineas(std::string_view texto) {
  std::vector<std::string_view> resultado;
  while (!texto.empty()) {
    const auto fin = texto.find('\n');
    std::string_view linea = texto.substr(0, fin);
    if (!linea.empty() && linea.back() == '\r') linea.remove_suffix(1);
    resultado.push_back(linea);
    // Without a '\n', `substr(0, npos)` has already taken the rest of the text. For example,
    // "a\r\nb\n" gives "a" and "b".
    if (fin == std::string_view::npos) break;
    texto.remove_prefix(fin + 1);
  }
  return resultado;
}

// Strict base64 (standard alphabet, padding required) of exactly `n` bytes.
std::optional<std::vector<std::uint8_t>> base64_de(std::string_view texto, std::size_t n) {
  if (!sodio_listo()) return std::nullopt;
  // Four base64 characters give at most three bytes, plus a margin. A 56-character key line gets a
  // 45-byte buffer for its 42 bytes.
  std::vector<std::uint8_t> bytes(texto.size() / 4 * 3 + 3);
  std::size_t longitud = 0;
  const char* fin = nullptr;
  // No characters are ignored, so whitespace fails. `fin` must reach the end, so trailing text
  // fails, and a length other than `n` fails too.
  if (sodium_base642bin(bytes.data(), bytes.size(), texto.data(), texto.size(), nullptr, &longitud, &fin,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      fin != texto.data() + texto.size() || longitud != n) {
    return std::nullopt;
  }
  bytes.resize(longitud);
  return bytes;
}

}  // namespace

std::optional<std::string> desde_base64(std::string_view texto) {
  if (!sodio_listo()) return std::nullopt;
  // Unlike `base64_de`, this skips "\r\n" so a multi-line value decodes, and it accepts any
  // decoded length.
  std::string bytes(texto.size() / 4 * 3 + 3, '\0');
  std::size_t longitud = 0;
  const char* fin = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), texto.data(), texto.size(),
                        "\r\n", &longitud, &fin, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      fin != texto.data() + texto.size()) {
    return std::nullopt;
  }
  bytes.resize(longitud);
  return bytes;
}

namespace {

bool empieza(std::string_view texto, std::string_view prefijo) { return texto.substr(0, prefijo.size()) == prefijo; }

}  // namespace

Resultado<ClavePublica> leer_clave_publica(std::string_view fichero) {
  auto no_es = [] { return fallo(texto_clave_no_minisign); };
  const auto ls = lineas(fichero);
  // A key file is exactly two lines after `lineas`, so a blank line anywhere rejects it.
  if (ls.size() != 2 || !empieza(ls[0], comentario_libre)) return no_es();
  const auto bytes = base64_de(ls[1], 2 + 8 + 32);
  // The 42 bytes are the "Ed" tag, the id at offsets 2 to 9 and the key at offsets 10 to 41.
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return no_es();
  ClavePublica clave;
  std::memcpy(clave.id.data(), bytes->data() + 2, clave.id.size());
  std::memcpy(clave.clave.data(), bytes->data() + 10, clave.clave.size());
  return clave;
}

Resultado<ClavePublica> leer_clave_publica_base64(std::string_view base64) {
  const auto fichero = desde_base64(base64);
  if (!fichero) return fallo(texto_clave_no_minisign);
  return leer_clave_publica(*fichero);
}

std::string id_en_texto(const std::array<std::uint8_t, 8>& id) {
  std::uint64_t numero = 0;
  // Walking from the last byte to the first makes `id[0]` the lowest byte. Bytes {0x01, 0, 0, 0,
  // 0, 0, 0, 0} give 1 and the text "1". The buffer holds 16 hex digits plus the NUL.
  for (auto it = id.rbegin(); it != id.rend(); ++it) numero = (numero << 8) | *it;
  char texto[17] = {};
  std::snprintf(texto, sizeof texto, "%" PRIX64, numero);
  return texto;
}

Resultado<std::string> verificar_firma(std::string_view datos, std::string_view firma, const ClavePublica& clave) {
  auto no_es = [] { return fallo("la firma no es una firma minisign"); };
  if (!sodio_listo()) return fallo("libsodium no se puede iniciar");
  const auto ls = lineas(firma);
  if (ls.size() != 4 || !empieza(ls[0], comentario_libre) || !empieza(ls[2], comentario_confianza)) return no_es();
  // 2 + 8 + 64 = 74 bytes: tag, key id and data signature.
  const auto cuerpo = base64_de(ls[1], 2 + 8 + crypto_sign_BYTES);
  const auto global = base64_de(ls[3], crypto_sign_BYTES);
  if (!cuerpo || !global || (*cuerpo)[0] != 'E') return no_es();
  const char algoritmo = static_cast<char>((*cuerpo)[1]);
  if (algoritmo != 'd' && algoritmo != 'D') return no_es();

  std::array<std::uint8_t, 8> id{};
  std::memcpy(id.data(), cuerpo->data() + 2, id.size());
  // The key id is compared before any cryptography, so a wrong key gets its own message.
  if (id != clave.id) {
    return fallo("la firma es de otra clave (" + id_en_texto(id) + ", se esperaba " + id_en_texto(clave.id) + ")");
  }
  const std::uint8_t* sello = cuerpo->data() + 10;

  int verificada = -1;
  if (algoritmo == 'd') {
    verificada = crypto_sign_verify_detached(sello, reinterpret_cast<const unsigned char*>(datos.data()),
                                             datos.size(), clave.clave.data());
  } else {
    // For "D" the data are hashed with unkeyed BLAKE2b at its 64-byte maximum, and the signature
    // is checked over that digest.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> resumen{};
    if (crypto_generichash(resumen.data(), resumen.size(), reinterpret_cast<const unsigned char*>(datos.data()),
                           datos.size(), nullptr, 0) != 0) {
      return fallo(texto_firma_ajena);
    }
    verificada = crypto_sign_verify_detached(sello, resumen.data(), resumen.size(), clave.clave.data());
  }
  if (verificada != 0) return fallo(texto_firma_ajena);

  // The prefix was checked on this line above, so the cut is in range. The global signature covers
  // the 64-byte data signature followed by exactly these comment bytes.
  const std::string_view comentario = ls[2].substr(comentario_confianza.size());
  std::vector<std::uint8_t> firmado(sello, sello + crypto_sign_BYTES);
  firmado.insert(firmado.end(), comentario.begin(), comentario.end());
  if (crypto_sign_verify_detached(global->data(), firmado.data(), firmado.size(), clave.clave.data()) != 0) {
    return fallo("el comentario de confianza de la firma no es válido");
  }
  // The comment is given only after both the data signature and the global signature hold.
  return std::string(comentario);
}

}  // namespace tovira::actualizar
