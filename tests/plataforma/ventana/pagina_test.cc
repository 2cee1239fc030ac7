// Serving the embedded page: the real table generated from ui/, compared with
// the files on disk, and small hand-made tables for the failure paths.
#include "plataforma/ventana/pagina.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "comun/ficheros_prueba.h"
#include "contexto/contexto.h"

namespace tovira::plataforma::escritorio {
namespace {

using configuracion::ClaseDeHuella;
using configuracion::FicheroDePagina;
using configuracion::HuellaDePolitica;
using configuracion::HuellasDeDocumento;
using configuracion::RecursosDePagina;
using Bytes = std::vector<std::uint8_t>;

// The base policy for every request in the real-table tests. It has no script-src, so the
// script-src the document's header carries must come from the hashes the table adds, with 'self'
// put first.
constexpr std::string_view politica =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; connect-src ipc: http://ipc.tovira.localhost";
// Expected back unchanged in each response's Access-Control-Allow-Origin header.
constexpr std::string_view origen = "tovira://localhost";

// Keys begin with "/", so plain concatenation with the ui folder yields the file's path on disk.
Bytes leer_de_ui(const std::string& clave) {
  const std::string texto = prueba::leer(std::string(TOVIRA_UI) + clave);
  return Bytes(texto.begin(), texto.end());
}

// A SHA-256 digest is 32 bytes, which base64-encodes to 44 characters (one '=' of padding) plus
// the terminating NUL that EVP_EncodeBlock writes, well inside the 64-byte buffer.
std::string base64_sha256(const Bytes& datos) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(datos.data(), datos.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char b[64] = {};
  int largo = EVP_EncodeBlock(b, d, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(b), static_cast<std::size_t>(largo));
}

// Directive name to its sources, failing the test when one occurs twice.
std::map<std::string, std::vector<std::string>> directivas(const std::string& cabecera) {
  std::map<std::string, std::vector<std::string>> salida;
  std::istringstream piezas(cabecera);
  std::string pieza;
  while (std::getline(piezas, pieza, ';')) {
    std::istringstream palabras(pieza);
    std::string nombre, fuente;
    palabras >> nombre;
    // Checked before operator[] below, which would otherwise create the entry and hide a repeat.
    EXPECT_FALSE(salida.contains(nombre)) << "directive twice: " << nombre;
    auto& fuentes = salida[nombre];
    while (palabras >> fuente) fuentes.push_back(fuente);
  }
  return salida;
}

// Requests are answered from the table built into the binary, not from the ui files, so every
// comparison with disk checks that table.
class PaginaReal : public ::testing::Test {
 protected:
  RecursosDePagina recursos = configuracion::recursos_incrustados();
  RespuestaDePagina pedir(std::string_view direccion) {
    return responder_pagina(recursos, politica, direccion, origen);
  }
};

// Any path that names no file, even one differing only in case, a missing image or one keeping
// "..", still gets 200 with the document. Query, fragment, %2F, backslashes, doubled slashes, "./"
// and a trailing slash are repaired to the real key.
TEST_F(PaginaReal, CadaPeticionEncuentraSuFicheroOElDocumento) {
  const Bytes documento = leer_de_ui("/index.html");
  ASSERT_FALSE(documento.empty());
  struct Caso {
    std::string direccion;
    std::string fichero;  // what must be served
    std::string tipo;
  };
  const Caso casos[] = {
      {"tovira://localhost", "/index.html", "text/html"},
      {"tovira://localhost/", "/index.html", "text/html"},
      {"tovira://localhost/index.html", "/index.html", "text/html"},
      {"tovira://localhost/index", "/index.html", "text/html"},
      {"tovira://localhost/fuentes/", "/index.html", "text/html"},
      {"tovira://localhost/App.js", "/index.html", "text/html"},
      {"tovira://localhost/img/juego-sin-imagen.png", "/index.html", "text/html"},
      {"tovira://localhost/img/../app.js", "/index.html", "text/html"},
      {"tovira://localhost/app.js", "/app.js", "text/javascript"},
      {"tovira://localhost/estilo.css?v=3", "/estilo.css", "text/css"},
      {"tovira://localhost/estilo.css#arriba", "/estilo.css", "text/css"},
      {"tovira://localhost/./estilo.css/", "/estilo.css", "text/css"},
      {"tovira://localhost/img/selmora.png", "/img/selmora.png", "image/png"},
      {"tovira://localhost/img%2Fselmora.png", "/img/selmora.png", "image/png"},
      {"tovira://localhost/img\\selmora.png", "/img/selmora.png", "image/png"},
      {"tovira://localhost//img//selmora.png", "/img/selmora.png", "image/png"},
      {"tovira://localhost/img/fondo-selmora.webp", "/img/fondo-selmora.webp", "image/webp"},
      {"tovira://localhost/fuentes/nunito.woff2", "/fuentes/nunito.woff2", "application/font-woff"},
      {"tovira://localhost/fuentes/lilita-one.woff2", "/fuentes/lilita-one.woff2", "application/font-woff"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.direccion);
    RespuestaDePagina r = pedir(c.direccion);
    EXPECT_EQ(r.estado, 200);
    EXPECT_EQ(r.tipo, c.tipo);
    ASSERT_NE(r.cabecera("Content-Type"), nullptr);
    EXPECT_EQ(*r.cabecera("Content-Type"), c.tipo);
    ASSERT_NE(r.cabecera("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*r.cabecera("Access-Control-Allow-Origin"), origen);
    EXPECT_EQ(r.cuerpo, leer_de_ui(c.fichero));
    // Only the document carries a Content-Security-Policy; other files go without one.
    EXPECT_EQ(r.cabecera("Content-Security-Policy") != nullptr, c.fichero == "/index.html");
  }
}

TEST_F(PaginaReal, LaPoliticaDelDocumentoLlevaLaHuellaDeLoQueSirveAppJs) {
  RespuestaDePagina documento = pedir("tovira://localhost/");
  ASSERT_NE(documento.cabecera("Content-Security-Policy"), nullptr);
  auto d = directivas(*documento.cabecera("Content-Security-Policy"));
  // Hashing the served body, not the file, ties the allowance to exactly the bytes the page runs.
  // 8 characters of "'sha256-", 44 of base64 and the closing quote make the 53 checked next.
  const std::string huella = "'sha256-" + base64_sha256(pedir("tovira://localhost/app.js").cuerpo) + "'";
  EXPECT_EQ(huella.size(), 53u);
  EXPECT_EQ(d["script-src"], (std::vector<std::string>{"'self'", huella}));
  EXPECT_EQ(d["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(d["default-src"], (std::vector<std::string>{"'self'"}));
  EXPECT_EQ(d["img-src"], (std::vector<std::string>{"'self'", "data:", "https:"}));
  EXPECT_EQ(d["font-src"], (std::vector<std::string>{"'self'"}));
  EXPECT_EQ(d["connect-src"], (std::vector<std::string>{"ipc:", "http://ipc.tovira.localhost"}));
  // The five directives of politica plus the added script-src, and nothing else.
  EXPECT_EQ(d.size(), 6u);
}

TEST_F(PaginaReal, LaTablaTieneCadaFicheroDeUiTalCual) {
  std::set<std::string> en_disco;
  for (const auto& e : std::filesystem::recursive_directory_iterator(TOVIRA_UI)) {
    const std::string relativa = std::filesystem::relative(e.path(), TOVIRA_UI).generic_string();
    // Hidden files and the font licence texts are not page files.
    if (e.is_regular_file() && relativa.find("/.") == std::string::npos && relativa[0] != '.' &&
        !relativa.ends_with(".txt")) {
      // generic_string uses "/" separators, so keys match the table's form "/img/x.png" on any
      // platform.
      en_disco.insert("/" + relativa);
    }
  }
  std::set<std::string> en_tabla;
  for (const FicheroDePagina& f : recursos.tabla_de_ficheros()) {
    SCOPED_TRACE(f.clave);
    en_tabla.insert(std::string(f.clave));
    auto leido = recursos.leer_fichero_de_pagina(f.clave);
    ASSERT_TRUE(leido.has_value());
    EXPECT_EQ(*leido, leer_de_ui(std::string(f.clave)));
    // Served bodies equal the decoded files as well.
    EXPECT_EQ(pedir("tovira://localhost" + std::string(f.clave)).cuerpo, *leido);
  }
  EXPECT_EQ(en_tabla, en_disco);
  // Pins the count so that an added or dropped ui file shows up here as well as in the set
  // comparison.
  EXPECT_EQ(en_tabla.size(), 7u);
  EXPECT_TRUE(en_tabla.contains("/index.html"));
  EXPECT_TRUE(en_tabla.contains("/app.js"));
  // Table lookup is exact: case matters and the leading "/" is required.
  EXPECT_FALSE(recursos.leer_fichero_de_pagina("/APP.JS").has_value());
  EXPECT_FALSE(recursos.leer_fichero_de_pagina("app.js").has_value());
}

// ruta_de_peticion strips scheme, host, query, fragment and the trailing slash, and
// percent-decodes. An empty path becomes index.html, a byte that is not UTF-8 such as %FF becomes
// U+FFFD (EF BF BD), and broken escapes stay literal. clave_de_ruta adds the leading "/", turns
// backslashes into "/" and drops "." segments but keeps "..", so "a/./../b" gives "/a/../b", which
// matches no file.
TEST(RutaDePeticion, CortaDecodificaYRepara) {
  struct Caso {
    std::string direccion, ruta, clave;
  };
  const Caso casos[] = {
      {"tovira://localhost", "index.html", "/index.html"},
      {"tovira://localhost/?q#f", "index.html", "/index.html"},
      {"tovira://localhost/a/b/", "a/b", "/a/b"},
      {"tovira://localhost/a%2Fb%3F", "a/b?", "/a/b?"},
      {"tovira://localhost/%E2%86%92", "\xE2\x86\x92", "/\xE2\x86\x92"},
      {"tovira://localhost/%FFx", "\xEF\xBF\xBDx", "/\xEF\xBF\xBDx"},
      {"tovira://localhost/%zz%4", "%zz%4", "/%zz%4"},
      {"tovira://localhost/a/./../b", "a/./../b", "/a/../b"},
      {"tovira://localhost/a\\b", "a\\b", "/a/b"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.direccion);
    EXPECT_EQ(ruta_de_peticion(c.direccion), c.ruta);
    EXPECT_EQ(clave_de_ruta(c.ruta), c.clave);
  }
}

// A complete signature wins over the extension (PNG bytes named .css are image/png). A cut-short
// one, such as 4 PNG bytes or RIFF without WEBP, leaves the extension to decide. Leading spaces
// before a doctype still count as HTML. A .woff2 name without the wOF2 signature, and any unknown
// or missing extension, gives text/html.
TEST(TipoDeContenido, FirmaAntesQueExtension) {
  auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  struct Caso {
    Bytes cuerpo;
    std::string ruta, tipo;
  };
  const Caso casos[] = {
      {bytes("\x89PNG\r\n"), "x.css", "image/png"},
      {bytes("RIFF\1\1\1\1WEBPVP8 "), "x", "image/webp"},
      {bytes("RIFF\1\1\1\1WEB"), "x.js", "text/javascript"},
      {bytes(std::string_view("wOF2\0\1\0\0", 8)), "f.woff2", "application/font-woff"},
      {bytes("wOF2xxxx"), "f.woff2", "text/html"},
      {bytes("  <!doctype html><html>"), "a.js", "text/html"},
      {bytes("<svg xmlns='http://www.w3.org/2000/svg'/>"), "i.svg", "image/svg+xml"},
      {bytes("\x89PNG"), "i.svg", "image/svg+xml"},
      {bytes("body{}"), "a.css", "text/css"},
      {bytes("x"), "m.mjs", "text/javascript"},
      {bytes("x"), "sin-extension", "text/html"},
      {bytes("x"), "raro.xyz", "text/html"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.ruta);
    EXPECT_EQ(tipo_de_contenido(c.cuerpo, c.ruta), c.tipo);
  }
}

// Hashes go after the sources of their class's directive, repeats kept. A missing directive is
// appended with 'self'; 'self' is also added when the existing one lacks it. Spaces are
// normalised, and a second directive of the same name and empty pieces are dropped, as in "a 1; a
// 2;;".
TEST(PoliticaConHuellas, AnadeCadaClaseASuDirectiva) {
  const HuellaDePolitica g{ClaseDeHuella::guion, "'sha256-g'"};
  const HuellaDePolitica e{ClaseDeHuella::estilo, "'sha256-e'"};
  struct Caso {
    std::string politica;
    std::vector<HuellaDePolitica> huellas;
    std::string salida;
  };
  const Caso casos[] = {
      {"default-src 'self'", {}, "default-src 'self'"},
      {"default-src 'self'", {g}, "default-src 'self'; script-src 'self' 'sha256-g'"},
      {" script-src  'self'   x ;img-src a", {g}, "script-src 'self' x 'sha256-g'; img-src a"},
      {"script-src x", {g, g}, "script-src x 'self' 'sha256-g' 'sha256-g'"},
      {"style-src 'self' 'unsafe-inline'", {e, g},
       "style-src 'self' 'unsafe-inline' 'sha256-e'; script-src 'self' 'sha256-g'"},
      {"a 1; a 2;;", {}, "a 1"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.politica);
    EXPECT_EQ(politica_con_huellas(c.politica, c.huellas), c.salida);
  }
}

// A hand-made table: "/roto.css" holds a damaged stream, and one table lacks
// the document.
Bytes comprimir(std::string_view texto) {
  // The encoder's worst-case bound plus some slack; largo goes in as the room available and comes
  // back as the bytes written. 22 is the window size in bits.
  Bytes salida(BrotliEncoderMaxCompressedSize(texto.size()) + 16);
  std::size_t largo = salida.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, texto.size(),
                                    reinterpret_cast<const std::uint8_t*>(texto.data()), &largo, salida.data()));
  salida.resize(largo);
  return salida;
}

// Halving the compressed stylesheet leaves a stream that cannot be decoded.
TEST(TablaPropia, UnFlujoRotoCuentaComoAusenteYSinDocumentoDa500) {
  const Bytes documento = comprimir("<!DOCTYPE html><p>hola \xFF</p>");
  const Bytes estilo = comprimir("p{}");
  Bytes roto = estilo;
  roto.resize(roto.size() / 2);
  const FicheroDePagina con_documento[] = {
      {"/bien.css", estilo}, {"/index.html", documento}, {"/roto.css", roto}};
  const HuellaDePolitica globales[] = {{ClaseDeHuella::guion, "'sha256-g'"}};
  const HuellaDePolitica propias[] = {{ClaseDeHuella::estilo, "'sha256-e'"}};
  const HuellasDeDocumento por_pagina[] = {{"/index.html", propias}};
  RecursosDePagina recursos(con_documento, globales, por_pagina);

  // The damaged entry is treated as absent, so the request falls back to the document.
  auto roto_r = responder_pagina(recursos, "default-src 'self'", "tovira://localhost/roto.css", origen);
  EXPECT_EQ(roto_r.tipo, "text/html");
  // The document's raw 0xFF byte comes back as U+FFFD, so served text is repaired to valid UTF-8.
  const std::string esperado = "<!DOCTYPE html><p>hola \xEF\xBF\xBD</p>";
  EXPECT_EQ(std::string(roto_r.cuerpo.begin(), roto_r.cuerpo.end()), esperado);
  ASSERT_NE(roto_r.cabecera("Content-Security-Policy"), nullptr);
  // The document's policy combines the table-wide script hash with the page's own style hash, each
  // in its own directive after the base policy.
  EXPECT_EQ(*roto_r.cabecera("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'sha256-g'; style-src 'self' 'sha256-e'");
  // An intact file is still served normally, even with an empty base policy.
  EXPECT_EQ(responder_pagina(recursos, "", "tovira://localhost/bien.css", origen).tipo, "text/css");

  const FicheroDePagina sin_documento[] = {{"/bien.css", estilo}};
  RecursosDePagina vacio(sin_documento, globales, {});
  // With no /index.html to fall back on, an unknown path gets a 500 in plain text whose body names
  // the requested path.
  auto r = responder_pagina(vacio, "", "tovira://localhost/nada", origen);
  EXPECT_EQ(r.estado, 500);
  EXPECT_EQ(r.tipo, "text/plain");
  EXPECT_NE(std::string(r.cuerpo.begin(), r.cuerpo.end()).find("nada"), std::string::npos);
  // huellas_de_pagina returns the table-wide hashes plus any for that page: 1 where the page has
  // none of its own, 2 in the table that gives it one.
  EXPECT_EQ(vacio.huellas_de_pagina("/index.html").size(), 1u);
  EXPECT_EQ(recursos.huellas_de_pagina("/index.html").size(), 2u);
}

}  // namespace
}  // namespace tovira::plataforma::escritorio
