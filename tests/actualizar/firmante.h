// A minisign key pair made on the spot in a temporary folder by the minisign
// tool (no password), and signatures made with it, for the updater's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"

namespace tovira::prueba {

inline std::string a_base64(std::string_view bytes) {
  static constexpr char alfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string texto;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    texto += alfabeto[(n >> 18) & 63];
    texto += alfabeto[(n >> 12) & 63];
    texto += i + 1 < bytes.size() ? alfabeto[(n >> 6) & 63] : '=';
    texto += i + 2 < bytes.size() ? alfabeto[n & 63] : '=';
  }
  return texto;
}

enum class Formato { prehash, clasico };

class Firmante {
 public:
  Firmante() {
    ejecutar("minisign -G -W -p " + ruta("clave.pub") + " -s " + ruta("clave.sec") + " > /dev/null");
  }

  // The public-key file's text, and its base64 as the configuration keeps it.
  std::string clave_publica() const { return leer(carpeta_.ruta() / "clave.pub"); }
  std::string clave_publica_base64() const { return a_base64(clave_publica()); }

  // The text of the signature file of `datos`.
  std::string firmar(std::string_view datos, Formato formato = Formato::prehash,
                     std::string_view comentario = "version 0.2.0") const {
    escribir(carpeta_.ruta() / "datos", datos);
    std::filesystem::remove(carpeta_.ruta() / "datos.minisig");
    ejecutar("minisign -S " + std::string(formato == Formato::clasico ? "-l " : "") + "-s " + ruta("clave.sec") +
             " -m " + ruta("datos") + " -x " + ruta("datos.minisig") + " -t '" + std::string(comentario) +
             "' > /dev/null");
    return leer(carpeta_.ruta() / "datos.minisig");
  }

 private:
  std::string ruta(std::string_view nombre) const { return (carpeta_.ruta() / nombre).string(); }
  static void ejecutar(const std::string& orden) {
    if (std::system(orden.c_str()) != 0) throw std::runtime_error("falló: " + orden);
  }
  CarpetaTemporal carpeta_;
};

// A suite with two key pairs, made once for the whole suite (each one runs
// the minisign tool): `firmante_`'s key is the one the test trusts, `otro_`'s
// is not.
class ConDosFirmantes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    firmante_ = new Firmante();
    otro_ = new Firmante();
  }
  static void TearDownTestSuite() {
    delete firmante_;
    delete otro_;
  }
  inline static Firmante* firmante_ = nullptr;
  inline static Firmante* otro_ = nullptr;
};

}  // namespace tovira::prueba
