/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and uses them to check that a file on
 * disk has the size and digest a Fichero records. Sha256 wraps one digest context and restarts it
 * after each terminar, so one object can digest file after file. The checks reach the file in
 * different ways: by path, as an entry of an open folder, or folder by folder below one. Each
 * compares the size before reading, then reads one byte past it so that a file that grew shows in
 * the byte count.
 */
#include "documentos/fichero_local.h"
#include "comun/fichero.h"
#include "comun/texto.h"
#include "documentos/rutas.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tovira {

namespace {

// The piece size for sha256_de_abierto and the size of the checker's single buffer.
constexpr std::size_t largo_de_pieza = 1024 * 1024;

// Every library failure ends here, so no caller ever receives a digest from a failed computation.
[[noreturn]] void sin_memoria_para_sha256() {
  std::fputs("SHA-256: la biblioteca criptográfica no pudo preparar el cálculo\n", stderr);
  std::abort();
}

// Sets the context up for SHA-256 with empty data. It is used both at construction and after each
// terminar.
void empezar(EVP_MD_CTX* contexto) {
  if (EVP_DigestInit_ex(contexto, EVP_sha256(), nullptr) != 1) sin_memoria_para_sha256();
}

}  // namespace

void Sha256::Liberar::operator()(evp_md_ctx_st* contexto) const { EVP_MD_CTX_free(contexto); }

Sha256::Sha256() : contexto_(EVP_MD_CTX_new()) {
  if (!contexto_) sin_memoria_para_sha256();
  empezar(contexto_.get());
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::anadir(std::span<const std::uint8_t> datos) {
  // An empty piece never reaches the library.
  if (datos.empty()) return;
  if (EVP_DigestUpdate(contexto_.get(), datos.data(), datos.size()) != 1) sin_memoria_para_sha256();
}

void Sha256::anadir(std::string_view datos) {
  anadir(std::span(reinterpret_cast<const std::uint8_t*>(datos.data()), datos.size()));
}

Digesto Sha256::terminar() {
  Digesto digesto{};
  unsigned int largo = 0;
  if (EVP_DigestFinal_ex(contexto_.get(), digesto.data(), &largo) != 1 || largo != digesto.size()) {
    sin_memoria_para_sha256();
  }
  // Restarting here lets one object digest many files in turn, as ComprobadorDeFicheros does with
  // digesto_.
  empezar(contexto_.get());
  return digesto;
}

namespace {

// The digest of at most `tope` + 1 bytes of the open regular file `fichero`.
Resultado<DigestoDeFichero> sha256_de_abierto(int fichero, std::uint64_t tope) {
  Sha256 sha;
  const Leido leido = leer_acotado(fichero, un_byte_mas(tope), [&](std::string_view pieza) {
    sha.anadir(pieza);
    return 0;
  }, largo_de_pieza);
  // A read error becomes the system's text for its errno. The path is left for the caller to add.
  if (leido.fallo) return fallo(texto_de_errno(leido.fallo.error));
  return DigestoDeFichero{leido.bytes, a_hex(sha.terminar())};
}

}  // namespace

Resultado<DigestoDeFichero> sha256_de_fichero(const std::filesystem::path& ruta, std::uint64_t tope) {
  // Read-only and closed on exec, so a program started meanwhile never
  // inherits the descriptor; non-blocking, so a FIFO never holds the caller.
  // The path is the caller's, as named (a final link is followed).
  const auto abrir = [&] { return abrir_en({AT_FDCWD, ruta.c_str()}, O_RDONLY | O_NONBLOCK | O_NOCTTY); };
  // An open interrupted by a signal is retried. Any other open error is returned.
  Apertura fichero = abrir();
  while (!fichero && fichero.error() == EINTR) fichero = abrir();
  if (!fichero) return fallo(texto_de_errno(fichero.error()));
  // The regular-file check comes before any read, so a FIFO, socket or device is turned away
  // unread.
  TOVIRA_ASEGURAR(largo_de_regular(fichero.get()));
  return sha256_de_abierto(fichero.get(), tope);
}

bool abierto_correcto(int abierto, const Fichero& fichero) {
  // The size is checked first, so a file of the wrong size is never read. The byte count from the
  // digest is compared again because the file can grow after its size was taken.
  if (const auto largo = largo_de_regular(abierto); !largo || *largo != fichero.bytes) return false;
  const auto digesto = sha256_de_abierto(abierto, fichero.bytes);
  return digesto && digesto->bytes == fichero.bytes && digesto->sha256 == fichero.sha256;
}

bool fichero_correcto_en(int carpeta, const std::string& nombre, const Fichero& fichero) {
  const Apertura abierto = abrir_regular_en(carpeta, nombre.c_str());
  return abierto && abierto_correcto(abierto.get(), fichero);
}

Apertura unico_correcto_en(int carpeta, const char* nombre, const Fichero& fichero) {
  Apertura abierto = abrir_regular_en(carpeta, nombre);
  if (!abierto) return abierto;
  // A file with a second hard link gets the same empty opening as a wrong file, and the caller
  // cannot tell the two apart.
  if (const Ficha datos = ficha_de(abierto.get()); !datos || datos.datos.st_nlink != 1) return Apertura{Descriptor()};
  if (!abierto_correcto(abierto.get(), fichero)) return Apertura{Descriptor()};
  return abierto;
}

bool fichero_correcto_bajo(int carpeta, const Fichero& fichero, SiEnlace enlaces) {
  // A check never changes the tree.
  enlaces = solo_mirando(enlaces);
  const Lugar lugar = lugar_bajo(carpeta, fichero.ruta, SiFalta::fallar, enlaces);
  // A negative descriptor means some folder on the way could not be entered, missing ones
  // included, because SiFalta::fallar is set.
  if (lugar.padre.get() < 0) return false;
  const Apertura abierto = abrir_regular_en(lugar.padre.get(), lugar.hoja.c_str(), enlaces);
  return abierto && abierto_correcto(abierto.get(), fichero);
}

ComprobadorDeFicheros::ComprobadorDeFicheros(int carpeta, SiEnlace enlaces)
    : enlaces_(solo_mirando(enlaces)), camino_(carpeta, SiFalta::fallar, enlaces_) {}

bool ComprobadorDeFicheros::correcto(const Fichero& fichero) {
  const auto [carpeta, hoja] = partir_ruta(fichero.ruta);
  const int padre = camino_.abrir(carpeta);
  if (padre < 0) return false;
  const Apertura abierto = abrir_regular_en(padre, hoja.c_str(), enlaces_);
  if (!abierto) return false;
  if (const auto largo = largo_de_regular(abierto.get()); !largo || *largo != fichero.bytes) return false;
  // One byte past the size tells a file that grew meanwhile.
  const std::uint64_t tope = un_byte_mas(fichero.bytes);
  // A small file asks only for what it can hold: a 10-byte file has tope 11, so each read asks for
  // at most 11 bytes.
  const std::size_t largo = static_cast<std::size_t>(std::min<std::uint64_t>(largo_de_pieza, tope));
  // The buffer is made once at full size, so every later file of any size reuses it.
  if (!bufer_) bufer_ = std::make_unique_for_overwrite<char[]>(largo_de_pieza);
  std::uint64_t leidos = 0;
  // Its own loop rather than `leer_acotado`: one buffer serves every file
  // the checker reads, so many small files cost their bytes, not their count.
  while (leidos < tope) {
    const std::size_t pedido = static_cast<std::size_t>(std::min<std::uint64_t>(largo, tope - leidos));
    const ssize_t n = ::read(abierto.get(), bufer_.get(), pedido);
    // A read interrupted by a signal is repeated without counting anything.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      digesto_.terminar();  // the next file starts afresh
      return false;
    }
    if (n == 0) break;
    leidos += static_cast<std::uint64_t>(n);
    digesto_.anadir(std::string_view(bufer_.get(), static_cast<std::size_t>(n)));
  }
  const Digesto digesto = digesto_.terminar();
  // Comparing the count catches both cases: a file that shrank reads fewer bytes, and one that
  // grew reads bytes + 1.
  return leidos == fichero.bytes && a_hex(digesto) == fichero.sha256;
}

// Works through std::filesystem by path. The size is taken before reading and checked again
// through the digest count, since the file may change in between.
bool fichero_correcto(const std::filesystem::path& ruta, const Fichero& fichero) {
  std::error_code error;
  // status() follows symbolic links: a link to a regular file is that file.
  const auto estado = std::filesystem::status(ruta, error);
  if (error || !std::filesystem::is_regular_file(estado)) return false;
  const auto tamano = std::filesystem::file_size(ruta, error);
  if (error || tamano != fichero.bytes) return false;
  const auto digesto = sha256_de_fichero(ruta, fichero.bytes);
  return digesto && digesto->bytes == fichero.bytes && digesto->sha256 == fichero.sha256;
}

// Writes the lowercase form that sha256_valido accepts. For example, the byte 0x3C gives "3" and
// then "c".
std::string a_hex(std::span<const std::uint8_t> bytes) {
  std::string texto;
  texto.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    texto.push_back(cifra_hex(b >> 4));
    texto.push_back(cifra_hex(b));
  }
  return texto;
}

}  // namespace tovira
