/*
 * Checks the Url accessors, the origin and the in-place edits through tables of cases. Each edit
 * test parses a row and applies one setter to it. comprobar_cambio then checks the text against
 * the expected serialization, parses that text again and requires the result to compare equal to
 * the edited Url. An edit whose stored parts differ from what its own text parses to fails there.
 * The last test glues random pieces into inputs, parses them absolute and against three bases,
 * applies three edits, and requires every serialization to read back as the same text.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <string>

namespace tovira::url {
namespace {

struct Partes {
  const char* entrada;
  const char* esquema;
  const char* usuario;
  const char* clave;
  const char* anfitrion;
  std::optional<std::uint16_t> puerto;
  const char* ruta;
  std::optional<std::string> consulta;
  std::optional<std::string> fragmento;
  // True for the mailto:, data: and blob: rows, whose path is the raw text after the scheme with
  // no leading slash.
  bool opaca;
  // Scheme, host and non-default port only, with credentials and path dropped. The rows expect
  // "null" for file, for non-special schemes and for blob whose inner URL is not http(s).
  const char* origen;
};

TEST(UrlPartes, AccesoresYOrigen) {
  // A named empty optional, so rows can write "absent" for consulta and fragmento apart from the
  // empty string.
  const std::optional<std::string> nada;
  const Partes casos[] = {
      {"https://u:p@Example.com:8443/a/b?x=1#f", "https", "u", "p", "example.com", 8443, "/a/b", "x=1", "f", false,
       "https://example.com:8443"},
      {"http://example.com:80/?", "http", "", "", "example.com", std::nullopt, "/", "", nada, false,
       "http://example.com"},
      {"http://[::1]/", "http", "", "", "[::1]", std::nullopt, "/", nada, nada, false, "http://[::1]"},
      {"http://0x7f.1:81", "http", "", "", "127.0.0.1", 81, "/", nada, nada, false, "http://127.0.0.1:81"},
      {"https://faß.de", "https", "", "", "xn--fa-hia.de", std::nullopt, "/", nada, nada, false,
       "https://xn--fa-hia.de"},
      {"ws://h:81/", "ws", "", "", "h", 81, "/", nada, nada, false, "ws://h:81"},
      {"wss://h/", "wss", "", "", "h", std::nullopt, "/", nada, nada, false, "wss://h"},
      {"ftp://a%20b:c@h/", "ftp", "a%20b", "c", "h", std::nullopt, "/", nada, nada, false, "ftp://h"},
      {"mailto:a@b.c?subject=hi", "mailto", "", "", "", std::nullopt, "a@b.c", "subject=hi", nada, true, "null"},
      {"data:,x#", "data", "", "", "", std::nullopt, ",x", nada, "", true, "null"},
      {"file:///C:/x", "file", "", "", "", std::nullopt, "/C:/x", nada, nada, false, "null"},
      {"file://host/x", "file", "", "", "host", std::nullopt, "/x", nada, nada, false, "null"},
      {"sc://h:7/p#", "sc", "", "", "h", 7, "/p", nada, "", false, "null"},
      {"sc://h", "sc", "", "", "h", std::nullopt, "", nada, nada, false, "null"},
      {"sc:/.//p", "sc", "", "", "", std::nullopt, "//p", nada, nada, false, "null"},
      {"blob:https://example.com:443/id", "blob", "", "", "", std::nullopt, "https://example.com:443/id", nada, nada,
       true, "https://example.com"},
      {"blob:http://h:8/id", "blob", "", "", "", std::nullopt, "http://h:8/id", nada, nada, true, "http://h:8"},
      {"blob:sc://h/id", "blob", "", "", "", std::nullopt, "sc://h/id", nada, nada, true, "null"},
      {"blob:file:///x", "blob", "", "", "", std::nullopt, "file:///x", nada, nada, true, "null"},
      {"blob:x", "blob", "", "", "", std::nullopt, "x", nada, nada, true, "null"},
  };
  for (const Partes& caso : casos) {
    // Tags every failure below with the row's input, so the failing entry of the table can be
    // found.
    SCOPED_TRACE(caso.entrada);
    auto url = Url::analizar(caso.entrada);
    // A fatal assertion inside the loop returns from the whole test, so one unparsable row hides
    // every later row.
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->esquema(), caso.esquema);
    EXPECT_EQ(url->usuario(), caso.usuario);
    EXPECT_EQ(url->clave(), caso.clave);
    EXPECT_EQ(url->anfitrion(), caso.anfitrion);
    // Optionals compare equal only when both are empty or both hold the same number, so a default
    // port that was kept fails here.
    EXPECT_EQ(url->puerto(), caso.puerto);
    EXPECT_EQ(url->ruta(), caso.ruta);
    EXPECT_EQ(url->consulta(), caso.consulta);
    EXPECT_EQ(url->fragmento(), caso.fragmento);
    EXPECT_EQ(url->ruta_opaca(), caso.opaca);
    EXPECT_EQ(url->origen(), caso.origen);
  }
}

// A change: the URL, the change applied to it, the expected serialization.
struct Cambio {
  const char* url;
  // Serialization after the change; in QuitarCredenciales the change is always
  // quitar_credenciales.
  const char* esperado;
};

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
// returning void; the parse failure is recorded and the row's text is streamed with it.
Url analizada(const char* texto) {
  auto url = Url::analizar(texto);
  EXPECT_TRUE(url.has_value()) << texto << ": " << url.error();
  return std::move(url).value();
}

// Two checks: the exact text, then a round trip comparing whole Url objects with operator==, not
// just their texts.
void comprobar_cambio(const char* original, const Url& cambiada, const char* esperado) {
  EXPECT_EQ(cambiada.texto(), esperado);
  auto otra_vez = Url::analizar(cambiada.texto());
  // ASSERT here returns only from comprobar_cambio, so the caller's loop goes on with the next
  // row.
  ASSERT_TRUE(otra_vez.has_value()) << otra_vez.error();
  EXPECT_EQ(*otra_vez, cambiada) << "de " << original;
}

TEST(UrlCambios, PonerConsulta) {
  const struct {
    const char* url;
    std::optional<std::string_view> consulta;
    const char* esperado;
  } casos[] = {
      {"https://h/p#f", "a=b", "https://h/p?a=b#f"},
      {"https://h/p?x#f", std::nullopt, "https://h/p#f"},
      {"https://h/p?x", "", "https://h/p?"},
      {"https://h/p?x", "?", "https://h/p?"},
      {"https://h/p", "??a", "https://h/p??a"},
      {"https://h/p", "a b'#\"<>", "https://h/p?a%20b%27%23%22%3C%3E"},
      {"sc://h/p", "a'b", "sc://h/p?a'b"},
      {"https://h/p", "a\tb\nc", "https://h/p?abc"},
      {"https://h/p", "é", "https://h/p?%C3%A9"},
      {"sc:op  ?x", std::nullopt, "sc:op %20"},
      {"mailto:a", "s=1", "mailto:a?s=1"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.url);
    Url url = analizada(caso.url);
    // The same edit runs on every row; only the argument and the starting URL vary.
    url.poner_consulta(caso.consulta);
    comprobar_cambio(caso.url, url, caso.esperado);
  }
}

// One leading '#' is stripped, so "#x#y" yields the fragment "x#y". The backtick and the space are
// encoded, and nullopt removes the '#'. In "sc:op #x" the trailing space of the opaque path
// serializes as %20 once the fragment is removed.
TEST(UrlCambios, PonerFragmento) {
  const struct {
    const char* url;
    std::optional<std::string_view> fragmento;
    const char* esperado;
  } casos[] = {
      {"https://h/p?q", "a b`", "https://h/p?q#a%20b%60"},
      {"https://h/p#x", std::nullopt, "https://h/p"},
      {"https://h/p", "#x#y", "https://h/p#x#y"},
      {"https://h/p#x", "", "https://h/p#"},
      {"sc:op #x", std::nullopt, "sc:op%20"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.url);
    Url url = analizada(caso.url);
    url.poner_fragmento(caso.fragmento);
    comprobar_cambio(caso.url, url, caso.esperado);
  }
}

// Drops user and password, also when only a password was set, and leaves host, port, path, query
// and fragment untouched. The mailto row keeps its text because "u:p@h" there is opaque path, not
// credentials.
TEST(UrlCambios, QuitarCredenciales) {
  const Cambio casos[] = {
      {"https://u:p@h/", "https://h/"},
      {"https://u@h:8/x?q#f", "https://h:8/x?q#f"},
      {"https://:p@h/", "https://h/"},
      {"https://h/", "https://h/"},
      {"sc://u:p@h", "sc://h"},
      {"mailto:u:p@h", "mailto:u:p@h"},
  };
  for (const Cambio& caso : casos) {
    SCOPED_TRACE(caso.url);
    Url url = analizada(caso.url);
    url.quitar_credenciales();
    comprobar_cambio(caso.url, url, caso.esperado);
    // Checked on every row, including those that never had credentials.
    EXPECT_EQ(url.usuario(), "");
    EXPECT_EQ(url.clave(), "");
  }
}

// Appends one segment before any query or fragment, and reuses a final empty segment so
// "/api/addons/" plus "x" has one slash. '/', '?', '#' and special-scheme '\' are encoded so the
// text stays one segment, while '%' is left as written. Opaque paths and dot segments are left
// unchanged, but "..." is appended. On file URLs "C|" becomes %7C, since parsing would otherwise
// turn it into the drive "C:".
TEST(UrlCambios, AnadirSegmento) {
  const struct {
    const char* url;
    const char* segmento;
    const char* esperado;
  } casos[] = {
      {"https://h/api/addons", "HolaSelmora", "https://h/api/addons/HolaSelmora"},
      {"https://h/api/addons/", "HolaSelmora", "https://h/api/addons/HolaSelmora"},
      {"https://h/api/addons?k=1#f", "x", "https://h/api/addons/x?k=1#f"},
      {"https://h/api/addons/?k=1", "x", "https://h/api/addons/x?k=1"},
      {"https://h/", "x", "https://h/x"},
      {"https://h", "x", "https://h/x"},
      {"https://h/a//", "x", "https://h/a//x"},
      {"https://h/a", "b c/d?e#f%", "https://h/a/b%20c%2Fd%3Fe%23f%"},
      {"https://h/a", "a\\b", "https://h/a/a%5Cb"},
      {"https://h/a", "ñ\t", "https://h/a/%C3%B1%09"},
      {"https://h/a", "", "https://h/a/"},
      {"sc://h/a", "a\\b", "sc://h/a/a\\b"},
      {"sc://h", "x", "sc://h/x"},
      {"sc:/", "x", "sc:/x"},
      {"file:///C:/d/", "f", "file:///C:/d/f"},
      {"mailto:x", "y", "mailto:x"},
      // Dot segments cannot be kept as one segment: nothing is appended.
      {"https://h/a/b", "..", "https://h/a/b"},
      {"https://h/a/", "%2E", "https://h/a/"},
      {"https://h/a", ".%2e", "https://h/a"},
      {"https://h/a", "...", "https://h/a/..."},
      {"file:///", "C|", "file:///C%7C"},
      {"file:///", "C:", "file:///C:"},
  };
  for (const auto& caso : casos) {
    // The segment joins the trace because several rows share the same URL.
    SCOPED_TRACE(std::string(caso.url) + " + " + caso.segmento);
    Url url = analizada(caso.url);
    url.anadir_segmento(caso.segmento);
    comprobar_cambio(caso.url, url, caso.esperado);
  }
}

// Adds name=value joined by '&' to a non-empty query and replaces a bare '?'. The fragment stays
// after it, and an existing name gets a second pair rather than being replaced. Both parts escape
// '&', '=', '#', '+' and '%', so "x&y=z#+" stays inside one value, and opaque paths also accept
// the pair.
TEST(UrlCambios, AnadirParConsulta) {
  const struct {
    const char* url;
    const char* nombre;
    const char* valor;
    const char* esperado;
  } casos[] = {
      {"https://h/v.json", "c", "1700000000", "https://h/v.json?c=1700000000"},
      {"https://h/v.json?canal=beta", "c", "0", "https://h/v.json?canal=beta&c=0"},
      {"https://h/v.json?", "c", "5", "https://h/v.json?c=5"},
      {"https://h/v.json#frag", "c", "5", "https://h/v.json?c=5#frag"},
      {"https://h/v.json?c=1#f", "c", "2", "https://h/v.json?c=1&c=2#f"},
      {"https://h/v", "a b", "x&y=z#+", "https://h/v?a%20b=x%26y%3Dz%23%2B"},
      {"sc:op", "c", "1", "sc:op?c=1"},
      {"https://h/v", "'", "%é", "https://h/v?%27=%25%C3%A9"},
      {"sc://h/v", "'", "'", "sc://h/v?'='"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.url);
    Url url = analizada(caso.url);
    url.anadir_par_consulta(caso.nombre, caso.valor);
    comprobar_cambio(caso.url, url, caso.esperado);
  }
}

// The path the fetch texts show is the path alone, without the query pair.
TEST(UrlCambios, ElParDeConsultaNoCambiaLaRutaNiElAnfitrion) {
  // An IPv6 host with a port and a deep path, so that neither is disturbed by the query edit.
  Url url = analizada("https://[::1]:8443/descargas/escritorio/juegos/uno/version.json");
  url.anadir_par_consulta("c", "1700000000");
  EXPECT_EQ(url.ruta(), "/descargas/escritorio/juegos/uno/version.json");
  EXPECT_EQ(url.anfitrion(), "[::1]");
  EXPECT_EQ(url.consulta(), "c=1700000000");
  // Resolving a path reference replaces the last segment and drops the added query, as the
  // expected text shows.
  auto indice = url.unir("indice.json");
  ASSERT_TRUE(indice.has_value());
  EXPECT_EQ(indice->texto(), "https://[::1]:8443/descargas/escritorio/juegos/uno/indice.json");
}

// Inputs glued from pieces that steer the parser into every state: whatever
// parses, and whatever the changes make of it, must read back unchanged.
TEST(UrlPropiedades, LoQueSeSerializaSeLeeIgual) {
  // std::string("\0", 1) builds a one-byte string holding NUL; a plain "\0" literal would convert
  // to an empty string.
  const std::string piezas[] = {
      "/", "\\", ":", "@", "?", "#", "[", "]", ".", "..", "%2e", "%", "%41", "a", "Z", "0", "9", "0x", "C:", "C|",
      "http:", "https:", "file:", "sc:", "blob:", "//", " ", "\t", "é", "ß", "\xff", "::", "1.2", "255",
      "4294967296", "xn--", "localhost", "-", "\x01", "'", "|", "^", "\xe2\x80\x8d", "\xd7\x90", "65536",
      "[::1]", "::ffff:", std::string("\0", 1), "%00", "%2E%2e", "file://", "\xc3", "\xf0\x9f\x98\x80", "\xc2\xad"};
  // A fixed seed makes the 20000 inputs the same on every run, so a failure reproduces.
  std::mt19937 azar(20261215);
  // One base per parser family: special with credentials, port, query and fragment; file with a
  // drive letter; and non-special with a host.
  const Url bases[] = {analizada("http://u:p@example.org:81/a/b?q#f"), analizada("file:///C:/dir/f"),
                       analizada("sc://h/a/b")};
  int analizadas = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string entrada;
    // k starts at azar() % 10, so an input has 0 to 9 pieces, and zero pieces gives the empty
    // string.
    for (unsigned k = azar() % 10; k > 0; --k) entrada += piezas[azar() % std::size(piezas)];
    for (int modo = 0; modo <= 3; ++modo) {
      // modo 0 parses the input as absolute; modes 1 to 3 resolve it against bases[0] to bases[2].
      auto url = modo == 0 ? Url::analizar(entrada) : bases[modo - 1].unir(entrada);
      // Failed parses are skipped; the property applies only to what did parse.
      if (!url) continue;
      ++analizadas;
      auto otra_vez = Url::analizar(url->texto());
      ASSERT_TRUE(otra_vez.has_value()) << entrada << " -> " << url->texto() << ": " << otra_vez.error();
      ASSERT_EQ(otra_vez->texto(), url->texto()) << entrada;
      // Works on a copy so url stays as parsed. The raw input is then fed as segment, pair name
      // and value, and fragment, with all its delimiters, to exercise each encoder.
      Url cambiada = *url;
      cambiada.anadir_segmento(entrada);
      cambiada.anadir_par_consulta(entrada, entrada);
      cambiada.poner_fragmento(entrada);
      auto cambiada_otra_vez = Url::analizar(cambiada.texto());
      ASSERT_TRUE(cambiada_otra_vez.has_value()) << entrada << " -> " << cambiada.texto();
      ASSERT_EQ(cambiada_otra_vez->texto(), cambiada.texto()) << entrada;
    }
  }
  // Of at most 80000 attempts, more than 20000 must parse, so the round-trip property cannot pass
  // simply because nearly everything failed.
  EXPECT_GT(analizadas, 20000);
}

}  // namespace
}  // namespace tovira::url
