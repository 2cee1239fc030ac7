/*
 * Checks the minisign verifier against keys and signatures made by the real minisign tool. It
 * covers reading a public key from its file text or from its base64, accepting both signature
 * forms, and rejecting each kind of tampering with the message its check gives. Tampered
 * signatures are built by splitting the signature file into lines, decoding one line, flipping a
 * byte and joining the lines back.
 */
#include "actualizar/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "actualizar/firmante.h"

namespace tovira::actualizar {
namespace {

using prueba::Formato;

// The lines of a signature file (without line feeds), and back.
std::vector<std::string> partir(const std::string& texto) {
  // Splits at each line feed, and a final line feed leaves no empty last line: "a\nb\n" gives
  // {"a", "b"}, while "a\n\nb" keeps the empty middle line.
  std::vector<std::string> lineas;
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    auto fin = texto.find('\n', inicio);
    if (fin == std::string::npos) fin = texto.size();
    lineas.push_back(texto.substr(inicio, fin - inicio));
    inicio = fin + 1;
  }
  return lineas;
}
std::string unir(const std::vector<std::string>& lineas) {
  // Puts a line feed after every line, the last one included, so unir(partir(t)) gives back t for
  // any t that ends in a line feed.
  std::string texto;
  for (const auto& l : lineas) texto += l + "\n";
  return texto;
}

// Changes one byte (bits of `mascara`) of the decoded second or fourth line and encodes it again.
std::string cambiar_byte(const std::string& firma, std::size_t linea, std::size_t posicion, char mascara = 0x01) {
  auto lineas = partir(firma);
  // The line must be valid base64, and posicion must lie inside its decoded bytes. A minisign
  // signature line holds 2 algorithm bytes, 8 key-id bytes and the 64-byte signature, so posicion
  // 1 is in the algorithm, 3 in the id and 20 in the signature.
  std::string bytes = *desde_base64(lineas[linea]);
  bytes[posicion] = static_cast<char>(bytes[posicion] ^ mascara);
  lineas[linea] = prueba::a_base64(bytes);
  return unir(lineas);
}

class Minisign : public prueba::ConDosFirmantes {
 protected:
  ClavePublica clave() const { return *leer_clave_publica(firmante_->clave_publica()); }
};

TEST_F(Minisign, LeeLaClaveEnTextoYEnBase64) {
  const auto en_texto = leer_clave_publica(firmante_->clave_publica());
  const auto en_base64 = leer_clave_publica_base64(firmante_->clave_publica_base64());
  ASSERT_TRUE(en_texto.has_value()) << en_texto.error();
  ASSERT_TRUE(en_base64.has_value()) << en_base64.error();
  EXPECT_EQ(en_texto->id, en_base64->id);
  EXPECT_EQ(en_texto->clave, en_base64->clave);
  // minisign names the key by its id in the comment line.
  EXPECT_NE(firmante_->clave_publica().find(id_en_texto(en_texto->id)), std::string::npos);

  const auto lineas = partir(firmante_->clave_publica());
  const std::string no_claves[] = {
      "",
      lineas[0] + "\n",
      lineas[1] + "\n",
      "comentario\n" + lineas[1] + "\n",
      lineas[0] + "\n" + lineas[1].substr(0, lineas[1].size() - 4) + "\n",
      lineas[0] + "\n" + lineas[1] + "\n" + lineas[1] + "\n",
      lineas[0] + "\n" + prueba::a_base64("Xd" + std::string(40, 'a')) + "\n",
  };
  for (const auto& texto : no_claves) {
    SCOPED_TRACE(texto);
    const auto leida = leer_clave_publica(texto);
    ASSERT_FALSE(leida.has_value());
    EXPECT_EQ(leida.error(), "la clave pública no es una clave minisign");
  }
  EXPECT_FALSE(leer_clave_publica_base64("no es base64!").has_value());
}

TEST(ClaveDelProducto, SeLeeComoClaveMinisign) {
  // TOVIRA_CLAVE_ACTUALIZACION holds the key the build ships, as base64 of the whole key file.
  const auto clave = leer_clave_publica_base64(TOVIRA_CLAVE_ACTUALIZACION);
  ASSERT_TRUE(clave.has_value()) << clave.error();
  // The comment line of the key file names the key's id.
  EXPECT_NE(desde_base64(TOVIRA_CLAVE_ACTUALIZACION)->find(id_en_texto(clave->id)), std::string::npos);
}

TEST_F(Minisign, AceptaLasDosFormasDeFirmaConFinalesDeLinea) {
  const std::string datos = "el programa nuevo\n\x00\x01\xff";
  for (const Formato formato : {Formato::prehash, Formato::clasico}) {
    SCOPED_TRACE(formato == Formato::prehash ? "ED" : "Ed");
    const std::string firma = firmante_->firmar(datos, formato, "timestamp:1 file:tovira");
    std::string con_crlf;
    for (const char c : firma) con_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Each signature is verified as minisign wrote it, with CRLF endings, and without its last
    // line feed; all three must give back the trusted comment.
    for (const auto& texto : {firma, con_crlf, firma.substr(0, firma.size() - 1)}) {
      const auto comentario = verificar_firma(datos, texto, clave());
      ASSERT_TRUE(comentario.has_value()) << comentario.error();
      EXPECT_EQ(*comentario, "timestamp:1 file:tovira");
    }
  }
}

TEST_F(Minisign, RechazaTodaAlteracion) {
  const std::string datos(100000, 'p');
  const std::string prehash = firmante_->firmar(datos, Formato::prehash);
  const std::string clasica = firmante_->firmar(datos, Formato::clasico);
  const std::string ajena = otro_->firmar(datos, Formato::prehash);
  struct Caso {
    const char* nombre;
    std::string firma;
    std::string datos;
    std::string texto;
  };
  const std::string otra_clave = "la firma es de otra clave (" +
                                 id_en_texto(leer_clave_publica(otro_->clave_publica())->id) + ", se esperaba " +
                                 id_en_texto(clave().id) + ")";
  auto lineas = partir(prehash);
  // Appending to the trusted comment breaks the global signature, which covers the signature and
  // that comment rather than the data.
  const std::string comentario_cambiado = unir({lineas[0], lineas[1], lineas[2] + "x", lineas[3]});
  const std::string sin_algoritmo = [&] {
    auto ls = lineas;
    std::string bytes = *desde_base64(ls[1]);
    // Byte 1 is the second algorithm byte; setting it to 'X' makes a tag that names neither form.
    bytes[1] = 'X';
    ls[1] = prueba::a_base64(bytes);
    return unir(ls);
  }();
  std::string datos_cambiados = datos;
  datos_cambiados[5000] = 'q';

  // Flipping bit 0x20 of byte 1 turns 'D' into 'd', so a prehashed signature claims the classic
  // form and is checked over the raw data. That fails as a mismatch, not as an unknown format.
  const Caso casos[] = {
      {"paquete alterado (ED)", prehash, datos_cambiados, "la firma no corresponde al paquete"},
      {"paquete alterado (Ed)", clasica, datos_cambiados, "la firma no corresponde al paquete"},
      {"paquete cortado", prehash, datos.substr(1), "la firma no corresponde al paquete"},
      {"firma alterada", cambiar_byte(prehash, 1, 20), datos, "la firma no corresponde al paquete"},
      {"otro algoritmo declarado", cambiar_byte(prehash, 1, 1, 0x20), datos, "la firma no corresponde al paquete"},
      {"algoritmo desconocido", sin_algoritmo, datos, "la firma no es una firma minisign"},
      {"id de clave cambiado", cambiar_byte(prehash, 1, 3), datos,
       "la firma es de otra clave"},
      {"firmada con otra clave", ajena, datos, otra_clave},
      {"comentario de confianza alterado", comentario_cambiado, datos,
       "el comentario de confianza de la firma no es válido"},
      {"firma global alterada", cambiar_byte(prehash, 3, 0), datos,
       "el comentario de confianza de la firma no es válido"},
      {"sin comentario de confianza", unir({lineas[0], lineas[1], lineas[3]}), datos,
       "la firma no es una firma minisign"},
      {"vacía", "", datos, "la firma no es una firma minisign"},
      {"base64 roto", unir({lineas[0], lineas[1] + "!", lineas[2], lineas[3]}), datos,
       "la firma no es una firma minisign"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const auto resultado = verificar_firma(c.datos, c.firma, clave());
    ASSERT_FALSE(resultado.has_value());
    // The match is on a prefix because the other-key message ends with both key ids.
    EXPECT_TRUE(resultado.error().starts_with(c.texto)) << resultado.error();
  }
}

}  // namespace
}  // namespace tovira::actualizar
