// A certificate authority made on the spot for tests over HTTPS, with one
// server certificate it signed for 127.0.0.1 (and no other name). Nothing is
// kept between runs; each object makes new keys.
//
//   prueba::AutoridadPrueba ca;
//   prueba::ServidorPrueba servidor(ca);              // HTTPS on 127.0.0.1
//   auto confianza = ca.confiar();                    // SSL_CERT_FILE = the CA
//   auto cliente = crear_cliente_http();              // reads it when made
//
// Files (PEM) in a temporary folder owned by the object, also for servers run
// as their own process (nginx): the CA's certificate (alone, and in a hashed
// certificate folder), the server's certificate and its private key.
#pragma once

#include <filesystem>
#include <memory>

#include "plataforma/entorno_temporal.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tovira::prueba {

class AutoridadPrueba {
 public:
  // Makes the keys and certificates and writes the files. Throws
  // std::runtime_error when OpenSSL fails.
  AutoridadPrueba();
  AutoridadPrueba(const AutoridadPrueba&) = delete;
  AutoridadPrueba& operator=(const AutoridadPrueba&) = delete;
  ~AutoridadPrueba();

  const std::filesystem::path& fichero_ca() const;
  const std::filesystem::path& fichero_certificado() const;
  const std::filesystem::path& fichero_clave() const;
  // A folder holding only the CA's certificate under its subject-hash name
  // ("<hash>.0"), the form SSL_CERT_DIR and CAPATH look for.
  const std::filesystem::path& carpeta_ca() const;

  // SSL_CERT_FILE set to the CA's file until the returned object goes (and
  // what it was before put back). Clients made meanwhile trust this CA.
  std::unique_ptr<VariableTemporal> confiar() const;

  // The server's certificate and key, owned by this object.
  X509* certificado() const;
  EVP_PKEY* clave() const;

 private:
  struct Datos;
  std::unique_ptr<Datos> datos_;
};

}  // namespace tovira::prueba
