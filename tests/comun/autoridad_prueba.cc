#include "comun/autoridad_prueba.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "comun/carpeta_temporal.h"

namespace tovira::prueba {

namespace {

// Deleters that let unique_ptr free OpenSSL objects, so an exception from exigir midway leaks
// nothing.
struct BorrarX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct BorrarClave {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Propio = std::unique_ptr<X509, BorrarX509>;
using ClavePropia = std::unique_ptr<EVP_PKEY, BorrarClave>;

// Turns a failed OpenSSL call into std::runtime_error naming the call.
void exigir(bool bien, const char* que) {
  if (!bien) throw std::runtime_error(std::string("autoridad de prueba: falla ") + que);
}

ClavePropia clave_nueva() {
  ClavePropia clave(EVP_EC_gen("P-256"));
  exigir(clave != nullptr, "EVP_EC_gen");
  return clave;
}

// The context names both issuer and subject, so "hash" and "keyid:always" can be computed from
// their keys. For that reason it must run after X509_set_pubkey. The extension is freed before r
// is checked, so it is released even when adding fails.
void anadir_extension(X509* certificado, X509* emisor, int nid, const char* valor) {
  X509V3_CTX contexto;
  X509V3_set_ctx_nodb(&contexto);
  X509V3_set_ctx(&contexto, emisor, certificado, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &contexto, nid, valor);
  exigir(extension != nullptr, "X509V3_EXT_conf_nid");
  const int r = X509_add_ext(certificado, extension, -1);
  X509_EXTENSION_free(extension);
  exigir(r == 1, "X509_add_ext");
}

// A certificate for `clave` named `nombre`, signed by `emisor` with
// `clave_emisor` (itself when `emisor` is null).
X509Propio certificado_nuevo(EVP_PKEY* clave, const char* nombre, long serie, X509* emisor, EVP_PKEY* clave_emisor,
                             bool es_ca) {
  // Version value 2 is X.509 v3, which extensions require.
  X509Propio x(X509_new());
  exigir(x != nullptr, "X509_new");
  exigir(X509_set_version(x.get(), 2) == 1, "X509_set_version");
  exigir(ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serie) == 1, "ASN1_INTEGER_set");
  // Valid from one hour before now to seven days after, so a test's run falls inside the window.
  exigir(X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) != nullptr, "X509_gmtime_adj");
  exigir(X509_gmtime_adj(X509_getm_notAfter(x.get()), 7L * 24 * 3600) != nullptr, "X509_gmtime_adj");
  exigir(X509_set_pubkey(x.get(), clave) == 1, "X509_set_pubkey");
  X509_NAME* sujeto = X509_get_subject_name(x.get());
  exigir(X509_NAME_add_entry_by_txt(sujeto, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(nombre), -1,
                                    -1, 0) == 1,
         "X509_NAME_add_entry_by_txt");
  // With no issuer the certificate is self-signed: its issuer name is its own subject, and the
  // extensions use it as issuer.
  X509* firmante = emisor != nullptr ? emisor : x.get();
  exigir(X509_set_issuer_name(x.get(), X509_get_subject_name(firmante)) == 1, "X509_set_issuer_name");
  // The subject key identifier is added to both; the server's authority key identifier
  // ("keyid:always") takes its value from the CA's one.
  anadir_extension(x.get(), firmante, NID_subject_key_identifier, "hash");
  if (es_ca) {
    anadir_extension(x.get(), firmante, NID_basic_constraints, "critical,CA:TRUE");
    anadir_extension(x.get(), firmante, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    anadir_extension(x.get(), firmante, NID_authority_key_identifier, "keyid:always");
    anadir_extension(x.get(), firmante, NID_basic_constraints, "critical,CA:FALSE");
    anadir_extension(x.get(), firmante, NID_key_usage, "critical,digitalSignature");
    anadir_extension(x.get(), firmante, NID_ext_key_usage, "serverAuth");
    anadir_extension(x.get(), firmante, NID_subject_alt_name, "IP:127.0.0.1");
  }
  // clave_emisor is the CA key for both certificates; for the CA it is also its own key.
  exigir(X509_sign(x.get(), clave_emisor, EVP_sha256()) > 0, "X509_sign");
  return x;
}

// The file is closed before the write's result is checked, so it is not left open when the writer
// fails.
template <class Escribir>
void escribir_pem(const std::filesystem::path& ruta, Escribir escribir) {
  std::FILE* f = std::fopen(ruta.c_str(), "wb");
  exigir(f != nullptr, "fopen");
  const bool bien = escribir(f);
  exigir(std::fclose(f) == 0 && bien, "PEM_write");
}

}  // namespace

// carpeta is declared first, so it is destroyed last, after the OpenSSL objects, removing all
// written files.
struct AutoridadPrueba::Datos {
  CarpetaTemporal carpeta;
  ClavePropia clave_ca;
  X509Propio ca;
  ClavePropia clave;
  X509Propio certificado;
  std::filesystem::path fichero_ca, fichero_certificado, fichero_clave, carpeta_ca;
};

// Serials 1 (CA) and 2 (server) keep the two certificates apart under the same issuer.
AutoridadPrueba::AutoridadPrueba() : datos_(std::make_unique<Datos>()) {
  Datos& d = *datos_;
  d.clave_ca = clave_nueva();
  d.ca = certificado_nuevo(d.clave_ca.get(), "Tovira CA de prueba", 1, nullptr, d.clave_ca.get(), true);
  d.clave = clave_nueva();
  d.certificado = certificado_nuevo(d.clave.get(), "127.0.0.1", 2, d.ca.get(), d.clave_ca.get(), false);

  d.fichero_ca = d.carpeta.ruta() / "ca.pem";
  d.fichero_certificado = d.carpeta.ruta() / "servidor.pem";
  d.fichero_clave = d.carpeta.ruta() / "servidor.key";
  escribir_pem(d.fichero_ca, [&](std::FILE* f) { return PEM_write_X509(f, d.ca.get()) == 1; });
  char nombre[16];
  // Eight hex digits of the subject hash plus ".0" need 11 bytes with the terminator, within the
  // 16-byte buffer.
  std::snprintf(nombre, sizeof nombre, "%08lx.0", X509_subject_name_hash(d.ca.get()));
  d.carpeta_ca = d.carpeta.ruta() / "certificados";
  std::filesystem::create_directory(d.carpeta_ca);
  escribir_pem(d.carpeta_ca / nombre, [&](std::FILE* f) { return PEM_write_X509(f, d.ca.get()) == 1; });
  escribir_pem(d.fichero_certificado, [&](std::FILE* f) { return PEM_write_X509(f, d.certificado.get()) == 1; });
  escribir_pem(d.fichero_clave, [&](std::FILE* f) {
    return PEM_write_PrivateKey(f, d.clave.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

// Defaulted here, where Datos is complete, so the unique_ptr can destroy it.
AutoridadPrueba::~AutoridadPrueba() = default;

const std::filesystem::path& AutoridadPrueba::fichero_ca() const { return datos_->fichero_ca; }
const std::filesystem::path& AutoridadPrueba::fichero_certificado() const { return datos_->fichero_certificado; }
const std::filesystem::path& AutoridadPrueba::fichero_clave() const { return datos_->fichero_clave; }
const std::filesystem::path& AutoridadPrueba::carpeta_ca() const { return datos_->carpeta_ca; }

std::unique_ptr<VariableTemporal> AutoridadPrueba::confiar() const {
  return std::make_unique<VariableTemporal>("SSL_CERT_FILE", datos_->fichero_ca.string());
}

// Borrowed pointers: they stay owned by Datos and must not be freed or used after this object
// goes.
X509* AutoridadPrueba::certificado() const { return datos_->certificado.get(); }
EVP_PKEY* AutoridadPrueba::clave() const { return datos_->clave.get(); }

}  // namespace tovira::prueba
