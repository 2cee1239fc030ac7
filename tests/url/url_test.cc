/*
 * Table-driven tests for Url::analizar, Url::unir and descodificar_porcentajes. The tables cover
 * special and non-special schemes, authority, paths, domain, IPv4 and IPv6 hosts, file URLs and
 * relative references. Every Caso goes through comprobar, which parses either absolute or against
 * a parsed base. A failure must match the expected error text character for character, and a
 * success must match the expected serialization and parse back to that same text.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "url/codificacion.h"

namespace tovira::url {
namespace {

// One parse: `base` null for an absolute parse; `href` the expected
// serialization, or null when `error` is the expected failure text.
struct Caso {
  const char* entrada;
  const char* base;
  const char* href;
  // Read only when href is null; rows with an href leave it null.
  const char* error;
};

void comprobar(const Caso& caso) {
  // A null base is shown as "(ninguna)" in the trace.
  SCOPED_TRACE(std::string("entrada «") + caso.entrada + "» base «" + (caso.base ? caso.base : "(ninguna)") + "»");
  // Starts as a failure and is overwritten in both branches below.
  Resultado<Url> url = fallo("sin analizar");
  if (caso.base != nullptr) {
    auto base = Url::analizar(caso.base);
    // A base that does not parse ends comprobar with a fatal failure instead of being counted as
    // the row's expected error.
    ASSERT_TRUE(base.has_value()) << base.error();
    url = base->unir(caso.entrada);
  } else {
    url = Url::analizar(caso.entrada);
  }
  if (caso.href == nullptr) {
    // gtest evaluates the streamed message only when the assertion fails, which here means url
    // holds a value, so url->texto() shows the unexpected result.
    ASSERT_FALSE(url.has_value()) << url->texto();
    // Error texts are compared verbatim, so rewording a message breaks these rows.
    EXPECT_EQ(url.error(), caso.error);
    return;
  }
  // Likewise url.error() is evaluated only when there is no value.
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->texto(), caso.href);
  // A serialization parses back to itself.
  auto otra_vez = Url::analizar(url->texto());
  ASSERT_TRUE(otra_vez.has_value()) << otra_vez.error();
  // Checks that serialization is stable under a second parse by comparing texts, not Url objects.
  EXPECT_EQ(otra_vez->texto(), url->texto());
}

// Two path segments, so "x" replaces "bar" and ".." climbs to the root.
constexpr const char* base_http = "http://example.org/foo/bar";

// The rows show the scheme and host lowercased, and leading and trailing spaces and control bytes
// trimmed. Tabs, newlines and carriage returns are dropped anywhere, even inside the scheme.
// Missing or extra slashes and backslashes after a special scheme are accepted.
TEST(UrlAnalizar, EsquemasEspecialesYAutoridad) {
  // A port equal to its scheme's default is dropped (80 for http and ws, 443 for https and wss, 21
  // for ftp), but 80 on ftp is kept. Leading zeros are allowed and an empty port is ignored. Empty
  // credentials vanish, the last '@' ends the userinfo, and earlier '@', later ':' in the
  // password, spaces and brackets are encoded.
  const Caso casos[] = {
      {"http://example.com", nullptr, "http://example.com/", nullptr},
      {"HTTP://EXAMPLE.COM/A", nullptr, "http://example.com/A", nullptr},
      {"  http://example.com/ \n", nullptr, "http://example.com/", nullptr},
      {"\x01 http://example.com/\x1f", nullptr, "http://example.com/", nullptr},
      {"ht\ttp://exa\nmple.com/p\ra", nullptr, "http://example.com/pa", nullptr},
      {"http:/example.com/", nullptr, "http://example.com/", nullptr},
      {"http:example.com/", nullptr, "http://example.com/", nullptr},
      {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b", nullptr},
      {"https:////example.com///", nullptr, "https://example.com///", nullptr},
      {"https://example.com:443/", nullptr, "https://example.com/", nullptr},
      {"http://example.com:0080/", nullptr, "http://example.com/", nullptr},
      {"http://example.com:8080/", nullptr, "http://example.com:8080/", nullptr},
      {"http://example.com:/", nullptr, "http://example.com/", nullptr},
      {"http://example.com:65535", nullptr, "http://example.com:65535/", nullptr},
      {"http://example.com:000000000000000008080", nullptr, "http://example.com:8080/", nullptr},
      {"ws://h:80/", nullptr, "ws://h/", nullptr},
      {"wss://h:443", nullptr, "wss://h/", nullptr},
      {"ftp://h:21/", nullptr, "ftp://h/", nullptr},
      {"ftp://h:80/", nullptr, "ftp://h:80/", nullptr},
      {"http://a:b@c:29/d", nullptr, "http://a:b@c:29/d", nullptr},
      {"http://@example.com", nullptr, "http://example.com/", nullptr},
      {"http://:@example.com", nullptr, "http://example.com/", nullptr},
      {"http://:p@example.com", nullptr, "http://:p@example.com/", nullptr},
      {"http://us er:pa:ss@h/", nullptr, "http://us%20er:pa%3Ass@h/", nullptr},
      {"http://a@b@c/", nullptr, "http://a%40b@c/", nullptr},
      {"http://user:p@ss@h/", nullptr, "http://user:p%40ss@h/", nullptr},
      {"http://ü:[]@h/", nullptr, "http://%C3%BC:%5B%5D@h/", nullptr},
      {"http://example.com:65536", nullptr, nullptr, "invalid port number"},
      {"http://example.com:99999999999999999999", nullptr, nullptr, "invalid port number"},
      {"http://example.com:8a", nullptr, nullptr, "invalid port number"},
      {"http://example.com:-1/", nullptr, nullptr, "invalid port number"},
      {"http://", nullptr, nullptr, "empty host"},
      {"http:", nullptr, nullptr, "empty host"},
      {"http://@/", nullptr, nullptr, "empty host"},
      {"http://user@:80", nullptr, nullptr, "empty host"},
      {"http://:80/", nullptr, nullptr, "empty host"},
      {"http://?x", nullptr, nullptr, "empty host"},
      {"https://#x", nullptr, nullptr, "empty host"},
  };
  // Error rows cover ports above 65535, non-digit ports and every way of leaving the host empty,
  // including before '?' or '#'.
  for (const Caso& caso : casos) comprobar(caso);
}

// Dot segments are removed, including "%2e" and mixed-case forms, ".." never climbs above the
// root, and "..." is an ordinary segment. Each component has its own encode set: the path encodes
// braces, '^', '"' and angle brackets but keeps '|'. The query keeps '`' and encodes "'" for
// special schemes. The fragment encodes '`'.
TEST(UrlAnalizar, RutaConsultaYFragmento) {
  const Caso casos[] = {
      {"http://example.com/a/./b/../c", nullptr, "http://example.com/a/c", nullptr},
      {"http://example.com/a/%2e%2E/c", nullptr, "http://example.com/c", nullptr},
      {"http://example.com/a/.%2E/c", nullptr, "http://example.com/c", nullptr},
      {"http://example.com/a/..", nullptr, "http://example.com/", nullptr},
      {"http://example.com/a/.", nullptr, "http://example.com/a/", nullptr},
      {"http://example.com/a/%2e", nullptr, "http://example.com/a/", nullptr},
      {"http://example.com/../../x", nullptr, "http://example.com/x", nullptr},
      {"http://example.com/a/..?q", nullptr, "http://example.com/?q", nullptr},
      {"http://example.com/...", nullptr, "http://example.com/...", nullptr},
      {"http://example.com/foo bar?baz qux#frag ment", nullptr, "http://example.com/foo%20bar?baz%20qux#frag%20ment",
       nullptr},
      {"http://example.com/{}?`'#`", nullptr, "http://example.com/%7B%7D?`%27#%60", nullptr},
      {"http://example.com/^|\"<>", nullptr, "http://example.com/%5E|%22%3C%3E", nullptr},
      {"http://example.com/%zz%41?%zz#%zz", nullptr, "http://example.com/%zz%41?%zz#%zz", nullptr},
      {"http://example.com/é?é#é", nullptr, "http://example.com/%C3%A9?%C3%A9#%C3%A9", nullptr},
      {"http://example.com/\xff", nullptr, "http://example.com/%EF%BF%BD", nullptr},
      {"http://example.com/\xc3?\xe2\x82", nullptr, "http://example.com/%EF%BF%BD?%EF%BF%BD", nullptr},
      {"http://example.com/\x7f\x01x", nullptr, "http://example.com/%7F%01x", nullptr},
      {"http://example.com/?a=b c&d=\"#\"", nullptr, "http://example.com/?a=b%20c&d=%22#%22", nullptr},
      {"http://example.com/??##", nullptr, "http://example.com/??##", nullptr},
      {"http://example.com?", nullptr, "http://example.com/?", nullptr},
      {"http://example.com#", nullptr, "http://example.com/#", nullptr},
      {"sc://h/?'\"", nullptr, "sc://h/?'%22", nullptr},
      {"sc://h/a\\b", nullptr, "sc://h/a\\b", nullptr},
  };
  // Malformed escapes such as "%zz" pass through unchanged; non-ASCII text is written as
  // percent-encoded UTF-8, and stray high bytes come out as %EF%BF%BD rather than as their own
  // escape.
  for (const Caso& caso : casos) comprobar(caso);
}

// Domains are lowercased and percent-decoded before validation, so "%41.com" becomes "a.com" and
// "%7C" fails just as '|' does. A trailing dot and empty labels are kept, non-ASCII labels become
// "xn--" labels, and full-width letters fold to ASCII.
TEST(UrlAnalizar, AnfitrionesDeDominio) {
  const Caso casos[] = {
      {"http://ExAmPlE.CoM:80/", nullptr, "http://example.com/", nullptr},
      {"http://example.com./", nullptr, "http://example.com./", nullptr},
      {"http://a..b/", nullptr, "http://a..b/", nullptr},
      {"http://%41.com", nullptr, "http://a.com/", nullptr},
      {"http://a_b-.-c/", nullptr, "http://a_b-.-c/", nullptr},
      {"http://faß.de/", nullptr, "http://xn--fa-hia.de/", nullptr},
      {"http://bücher.de/", nullptr, "http://xn--bcher-kva.de/", nullptr},
      {"http://MÜNCHEN.de/", nullptr, "http://xn--mnchen-3ya.de/", nullptr},
      {"http://日本語.jp/", nullptr, "http://xn--wgv71a119e.jp/", nullptr},
      {"http://example\xe3\x80\x82""com/", nullptr, "http://example.com/", nullptr},
      {"http://%C3%BC.de/", nullptr, "http://xn--tda.de/", nullptr},
      {"http://XN--FA-HIA.DE/", nullptr, "http://xn--fa-hia.de/", nullptr},
      {"http://ＥＸＡＭＰＬＥ.com/", nullptr, "http://example.com/", nullptr},
      {"http://％４１.com/", nullptr, nullptr, "invalid domain character"},
      {"http://%zz/", nullptr, nullptr, "invalid domain character"},
      {"http://exa%mple.com/", nullptr, nullptr, "invalid domain character"},
      {"http://ex%00ample.com/", nullptr, nullptr, "invalid domain character"},
      {"http://a b/", nullptr, nullptr, "invalid domain character"},
      {"http://a<b/", nullptr, nullptr, "invalid domain character"},
      {"http://a^b/", nullptr, nullptr, "invalid domain character"},
      {"http://a|b/", nullptr, nullptr, "invalid domain character"},
      {"http://a%7Cb/", nullptr, nullptr, "invalid domain character"},
      {"http://a\x7f/", nullptr, nullptr, "invalid domain character"},
      {"http://\xc2\xad/", nullptr, nullptr, "invalid international domain name"},
      {"http://%C2%AD/", nullptr, nullptr, "invalid international domain name"},
      {"http://xn--a.com/", nullptr, nullptr, "invalid international domain name"},
      {"http://a\xd7\x90.com/", nullptr, nullptr, "invalid international domain name"},
      {"http://a\xe2\x80\x8d""b.com/", nullptr, nullptr, "invalid international domain name"},
      {"http://\xff.com/", nullptr, nullptr, "invalid international domain name"},
      {"http://%ff.com/", nullptr, nullptr, "invalid international domain name"},
  };
  // Two error texts are kept apart: forbidden ASCII such as space, '<', '^', '|', DEL, NUL or an
  // undecodable '%', and names the international conversion rejects, including a bad existing
  // "xn--" label.
  for (const Caso& caso : casos) comprobar(caso);
}

// Hyphen and length rules are off: such names still convert.
TEST(UrlAnalizar, DominiosSinReglasDeGuionNiDeLongitud) {
  // 80 'a's plus 'ñ' make one label far past the 63-octet DNS label limit.
  const std::string largo(80, 'a');
  // A leading hyphen, a trailing hyphen, an overlong label and "--" in the third and fourth
  // positions, each of which the length and hyphen rules would reject.
  for (const std::string& anfitrion : {std::string("-ñ.com"), std::string("ñ-.com"), std::string("ñ") + largo + ".com",
                                       std::string("ab--ñ.com")}) {
    SCOPED_TRACE(anfitrion);
    auto url = Url::analizar("https://" + anfitrion + "/");
    ASSERT_TRUE(url.has_value()) << url.error();
    // Only the "xn--" prefix is checked, not the exact encoded form.
    EXPECT_TRUE(url->anfitrion().starts_with("xn--")) << url->anfitrion();
  }
}

TEST(UrlAnalizar, Ipv4) {
  const Caso casos[] = {
      {"http://192.168.0.1/", nullptr, "http://192.168.0.1/", nullptr},
      {"http://192.168.0.1./", nullptr, "http://192.168.0.1/", nullptr},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/", nullptr},
      {"http://0300.0250.0.1/", nullptr, "http://192.168.0.1/", nullptr},
      {"http://0XC0.0xA8.00.01/", nullptr, "http://192.168.0.1/", nullptr},
      {"http://3232235521/", nullptr, "http://192.168.0.1/", nullptr},
      {"http://1.0x10000/", nullptr, "http://1.1.0.0/", nullptr},
      {"http://1.2.65535/", nullptr, "http://1.2.255.255/", nullptr},
      {"http://4294967295/", nullptr, "http://255.255.255.255/", nullptr},
      {"http://0xffffffff/", nullptr, "http://255.255.255.255/", nullptr},
      {"http://0x/", nullptr, "http://0.0.0.0/", nullptr},
      {"http://0/", nullptr, "http://0.0.0.0/", nullptr},
      {"http://%31%32%37.0.0.1/", nullptr, "http://127.0.0.1/", nullptr},
      {"http://１２７.0.0.1/", nullptr, "http://127.0.0.1/", nullptr},
      {"http://09.foo/", nullptr, "http://09.foo/", nullptr},
      {"http://1.2.3.4.example/", nullptr, "http://1.2.3.4.example/", nullptr},
      {"http://0x7g/", nullptr, "http://0x7g/", nullptr},
      {"http://256.0.0.1/", nullptr, nullptr, "invalid IPv4 address"},
      {"http://1.2.3.256/", nullptr, nullptr, "invalid IPv4 address"},
      {"http://1.2.3.4../", nullptr, "http://1.2.3.4../", nullptr},
      {"http://4294967296/", nullptr, nullptr, "invalid IPv4 address"},
      {"http://0x100000000/", nullptr, nullptr, "invalid IPv4 address"},
      {"http://1.2.16777216/", nullptr, nullptr, "invalid IPv4 address"},
      {"http://99999999999999999999999/", nullptr, nullptr, "invalid IPv4 address"},
      {"http://1.2.3.09/", nullptr, nullptr, "invalid IPv4 address"},
      {"http://foo.09/", nullptr, nullptr, "invalid IPv4 address"},
      {"http://foo.0x4/", nullptr, nullptr, "invalid IPv4 address"},
      {"http://1..2/", nullptr, nullptr, "invalid IPv4 address"},
      {"http://1.2.3.4../", nullptr, "http://1.2.3.4../", nullptr},
      {"sc://1.2.3.999/", nullptr, "sc://1.2.3.999/", nullptr},
  };
  for (const Caso& caso : casos) comprobar(caso);
}

TEST(UrlAnalizar, Ipv6) {
  const Caso casos[] = {
      {"http://[::1]:8080/", nullptr, "http://[::1]:8080/", nullptr},
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/", nullptr},
      {"http://[::]/", nullptr, "http://[::]/", nullptr},
      {"http://[1:2:3:4:5:6:7:8]/", nullptr, "http://[1:2:3:4:5:6:7:8]/", nullptr},
      {"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/", nullptr},
      {"http://[1:0:2:0:0:0:3:0]/", nullptr, "http://[1:0:2::3:0]/", nullptr},
      {"http://[1:0:2:3:4:5:6:7]/", nullptr, "http://[1:0:2:3:4:5:6:7]/", nullptr},
      {"http://[2001:DB8::]/", nullptr, "http://[2001:db8::]/", nullptr},
      {"http://[0001:00a0::0]/", nullptr, "http://[1:a0::]/", nullptr},
      {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/", nullptr},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", nullptr, "http://[1:2:3:4:5:6:102:304]/", nullptr},
      {"http://[::127.0.0.1]/", nullptr, "http://[::7f00:1]/", nullptr},
      {"sc://[::1]/", nullptr, "sc://[::1]/", nullptr},
      {"http://[1::2::3]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[::1/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[:1]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[1:]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7::8]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[12345::]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[::1.2.3.]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[::1.2.3.4.5]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[::1.2.3.4x]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[::01.2.3.4]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[fe80::1%25en0]/", nullptr, nullptr, "invalid IPv6 address"},
      {"http://[::1]x/", nullptr, nullptr, "invalid IPv6 address"},
      {"sc://[::1/", nullptr, nullptr, "invalid IPv6 address"},
  };
  // The errors cover a second "::", dangling colons, nine pieces, a malformed or misplaced dotted
  // tail, a zone suffix, text after ']' and an unclosed bracket, on non-special schemes as well.
  for (const Caso& caso : casos) comprobar(caso);
}

// The host keeps its case and is percent-encoded rather than converted, so "ñ" becomes %C3%B1 and
// %41 stays. An empty host is allowed, and no port counts as default. Without a host, a path that
// would start with "//" keeps a "/." prefix so it is not read back as an authority. Opaque paths
// encode control and non-ASCII bytes but keep spaces and angle brackets.
TEST(UrlAnalizar, EsquemasNoEspeciales) {
  const Caso casos[] = {
      {"sc://HOST/Path", nullptr, "sc://HOST/Path", nullptr},
      {"sc://ñ/", nullptr, "sc://%C3%B1/", nullptr},
      {"sc://%41/", nullptr, "sc://%41/", nullptr},
      {"sc://", nullptr, "sc://", nullptr},
      {"sc:///", nullptr, "sc:///", nullptr},
      {"sc://h", nullptr, "sc://h", nullptr},
      {"sc://h:21/", nullptr, "sc://h:21/", nullptr},
      {"sc://u:p@h", nullptr, "sc://u:p@h", nullptr},
      {"sc:/a/../b", nullptr, "sc:/b", nullptr},
      {"sc:/.//p", nullptr, "sc:/.//p", nullptr},
      {"sc:/..//p", nullptr, "sc:/.//p", nullptr},
      {"sc://h/.//p", nullptr, "sc://h//p", nullptr},
      {"mailto:User@Example.com", nullptr, "mailto:User@Example.com", nullptr},
      {"data:text/plain,hello world", nullptr, "data:text/plain,hello world", nullptr},
      {"javascript:alert(1)", nullptr, "javascript:alert(1)", nullptr},
      {"sc:\x01\x7fé<>", nullptr, "sc:%01%7F%C3%A9<>", nullptr},
      {"sc:space ?q", nullptr, "sc:space%20?q", nullptr},
      {"sc:a  #f", nullptr, "sc:a %20#f", nullptr},
      {"sc:a b", nullptr, "sc:a b", nullptr},
      {"sc:a?b c#d e", nullptr, "sc:a?b%20c#d%20e", nullptr},
      {"a+b-c.d:x", nullptr, "a+b-c.d:x", nullptr},
      {"SC:X", nullptr, "sc:X", nullptr},
      {"sc://a b/", nullptr, nullptr, "invalid domain character"},
      {"sc://a\\b/", nullptr, nullptr, "invalid domain character"},
      {"sc://a^b/", nullptr, nullptr, "invalid domain character"},
      {"sc://@/", nullptr, nullptr, "empty host"},
      {"sc://:1/", nullptr, nullptr, "empty host"},
      {"sc://h:99999", nullptr, nullptr, "invalid port number"},
  };
  // Of the spaces before '?' or '#' in an opaque path, only the last one is encoded, as "sc:a  #f"
  // giving "sc:a %20#f" shows; a space with nothing after it stays.
  for (const Caso& caso : casos) comprobar(caso);
}

TEST(UrlAnalizar, Ficheros) {
  const Caso casos[] = {
      {"file:///C:/catalogo.json", nullptr, "file:///C:/catalogo.json", nullptr},
      {"file:///C|/a", nullptr, "file:///C:/a", nullptr},
      {"file://C|/a", nullptr, "file:///C:/a", nullptr},
      {"file://c:", nullptr, "file:///c:", nullptr},
      {"file:c:\\foo\\bar", nullptr, "file:///c:/foo/bar", nullptr},
      {"file:///C:/../..", nullptr, "file:///C:/", nullptr},
      {"file:///C:/a/../../b", nullptr, "file:///C:/b", nullptr},
      {"file:///a/C|/b", nullptr, "file:///a/C|/b", nullptr},
      {"file://localhost/a", nullptr, "file:///a", nullptr},
      {"file://LOCALHOST/a", nullptr, "file:///a", nullptr},
      {"file://localhost", nullptr, "file:///", nullptr},
      {"file://host/a", nullptr, "file://host/a", nullptr},
      {"file://HOST./a", nullptr, "file://host./a", nullptr},
      {"file://example.net/C:/", nullptr, "file://example.net/C:/", nullptr},
      {"file://[1::8]/C:/", nullptr, "file://[1::8]/C:/", nullptr},
      {"file://0x7f.1/", nullptr, "file://127.0.0.1/", nullptr},
      {"file:\\\\server\\share\\f", nullptr, "file://server/share/f", nullptr},
      {"file:/a/../../b", nullptr, "file:///b", nullptr},
      {"file:", nullptr, "file:///", nullptr},
      {"file:?q#f", nullptr, "file:///?q#f", nullptr},
      {"FILE:///x y", nullptr, "file:///x%20y", nullptr},
      {"file://a%20b/", nullptr, nullptr, "invalid domain character"},
      {"file://a:80/", nullptr, nullptr, "invalid domain character"},
      {"file://[::1/", nullptr, nullptr, "invalid IPv6 address"},
      {"file://1.2.3.999/", nullptr, nullptr, "invalid IPv4 address"},
  };
  // A port on a file host is reported as an invalid domain character, not as a port error.
  for (const Caso& caso : casos) comprobar(caso);
}

// An empty or blank reference gives the base without its fragment. "?" replaces only the query,
// "#" keeps it, and a path replaces the last segment. Leading '/' or '\' keeps the host, while
// "//", "\\", "/\" and "///" bring a new authority. "http:x" against an http base is still
// relative, but another special scheme is absolute. ":foo" and "1x:y" are paths because a scheme
// must start with a letter.
TEST(UrlAnalizar, ReferenciasRelativas) {
  const Caso casos[] = {
      {"", base_http, "http://example.org/foo/bar", nullptr},
      {" \t ", base_http, "http://example.org/foo/bar", nullptr},
      {"?x", base_http, "http://example.org/foo/bar?x", nullptr},
      {"?", base_http, "http://example.org/foo/bar?", nullptr},
      {"#x", base_http, "http://example.org/foo/bar#x", nullptr},
      {"#", base_http, "http://example.org/foo/bar#", nullptr},
      {"x", base_http, "http://example.org/foo/x", nullptr},
      {"x/", base_http, "http://example.org/foo/x/", nullptr},
      {"./a/../b", base_http, "http://example.org/foo/b", nullptr},
      {".", base_http, "http://example.org/foo/", nullptr},
      {"..", base_http, "http://example.org/", nullptr},
      {"../x", base_http, "http://example.org/x", nullptr},
      {"../../../../x", base_http, "http://example.org/x", nullptr},
      {"/x", base_http, "http://example.org/x", nullptr},
      {"\\x", base_http, "http://example.org/x", nullptr},
      {"//h/x", base_http, "http://h/x", nullptr},
      {"\\\\h\\x", base_http, "http://h/x", nullptr},
      {"/\\h", base_http, "http://h/", nullptr},
      {"///h", base_http, "http://h/", nullptr},
      {"http:x", base_http, "http://example.org/foo/x", nullptr},
      {"http:/x", base_http, "http://example.org/x", nullptr},
      {"http:", base_http, "http://example.org/foo/bar", nullptr},
      {"HTTP://x", base_http, "http://x/", nullptr},
      {"https:x", base_http, "https://x/", nullptr},
      {"a?b#c", base_http, "http://example.org/foo/a?b#c", nullptr},
      {":foo", base_http, "http://example.org/foo/:foo", nullptr},
      {"1x:y", base_http, "http://example.org/foo/1x:y", nullptr},
      {"a:b", base_http, "a:b", nullptr},
      {"mailto:x", base_http, "mailto:x", nullptr},
      {"//", base_http, nullptr, "empty host"},
      {"//:8080", base_http, nullptr, "empty host"},
      {"//a:b", base_http, nullptr, "invalid port number"},
      {"//h:99999", base_http, nullptr, "invalid port number"},
      {"//[::1", base_http, nullptr, "invalid IPv6 address"},
      {"//1.2.3.999", base_http, nullptr, "invalid IPv4 address"},
      {"//a b", base_http, nullptr, "invalid domain character"},
      {"//\xc2\xad", base_http, nullptr, "invalid international domain name"},
      // The base's query goes with a new path, its fragment always.
      {"", "http://example.org/foo/bar?q#f", "http://example.org/foo/bar?q", nullptr},
      {"#g", "http://example.org/foo/bar?q#f", "http://example.org/foo/bar?q#g", nullptr},
      {"x", "http://example.org/foo/bar?q#f", "http://example.org/foo/x", nullptr},
      {"?r", "http://u:p@example.org:81/a?q", "http://u:p@example.org:81/a?r", nullptr},
      {"//h", "http://u:p@example.org:81/a", "http://h/", nullptr},
      {"c", "sc://h/a/b", "sc://h/a/c", nullptr},
      {"//x/y", "sc://h/a/b", "sc://x/y", nullptr},
      {"?q", "sc://h/a/b", "sc://h/a/b?q", nullptr},
      {"c", "sc:/a/b", "sc:/a/c", nullptr},
      {"\\c", "sc://h/a/b", "sc://h/a/\\c", nullptr},
      {"#f", "mailto:a@b?s", "mailto:a@b?s#f", nullptr},
      {"x", "mailto:a@b", nullptr, "relative URL with a cannot-be-a-base base"},
      {"?x", "data:,x", nullptr, "relative URL with a cannot-be-a-base base"},
      {"x", nullptr, nullptr, "relative URL without a base"},
      {"", nullptr, nullptr, "relative URL without a base"},
      {"//example.com/", nullptr, nullptr, "relative URL without a base"},
      {"catalogo.json", nullptr, nullptr, "relative URL without a base"},
  };
  // Against an opaque base only a fragment reference resolves, and with no base every input
  // lacking a scheme fails, the empty string included.
  for (const Caso& caso : casos) comprobar(caso);
}

// The base's drive letter survives "/x", "\x" and any number of "..", while "/D:/x" and "D|/x"
// replace it. The base host is kept for path references, and "file:x" is relative to a file base.
TEST(UrlAnalizar, ReferenciasContraFicheros) {
  constexpr const char* base_fichero = "file:///C:/dir/file";
  const Caso casos[] = {
      {"x", base_fichero, "file:///C:/dir/x", nullptr},
      {"/x", base_fichero, "file:///C:/x", nullptr},
      {"\\x", base_fichero, "file:///C:/x", nullptr},
      {"/D:/x", base_fichero, "file:///D:/x", nullptr},
      {"//h/x", base_fichero, "file://h/x", nullptr},
      {"D|/x", base_fichero, "file:///D:/x", nullptr},
      {"..", base_fichero, "file:///C:/", nullptr},
      {"../../..", base_fichero, "file:///C:/", nullptr},
      {"?q", base_fichero, "file:///C:/dir/file?q", nullptr},
      {"#f", base_fichero, "file:///C:/dir/file#f", nullptr},
      {"", base_fichero, "file:///C:/dir/file", nullptr},
      {"/x", "file://host/dir/f", "file://host/x", nullptr},
      {"x", "file://host/dir/f", "file://host/dir/x", nullptr},
      {"file:x", "file://host/dir/f", "file://host/dir/x", nullptr},
      {"http://x", base_fichero, "http://x/", nullptr},
  };
  for (const Caso& caso : casos) comprobar(caso);
}

// The addresses the launcher builds from its settings and documents.
TEST(UrlAnalizar, DireccionesDelLanzador) {
  // Has no trailing slash, so relative names resolve beside catalogo.json.
  constexpr const char* base_catalogo = "https://tovira.example/descargas/escritorio/catalogo.json";
  // Its query and fragment are discarded by every path reference resolved against it.
  constexpr const char* base_version = "https://tovira.example/descargas/escritorio/juegos/uno/version.json?c=1#v";
  // Its path has no trailing slash, so "objetos/" replaces "addons" instead of going under it.
  constexpr const char* base_addons = "https://tovira.example/api/addons?k=1";
  const Caso casos[] = {
      {"juegos/uno/version.json", base_catalogo, "https://tovira.example/descargas/escritorio/juegos/uno/version.json",
       nullptr},
      {"/otro/version.json", base_catalogo, "https://tovira.example/otro/version.json", nullptr},
      {"https://cdn.example/v.json", base_catalogo, "https://cdn.example/v.json", nullptr},
      {"mundo.json", base_catalogo, "https://tovira.example/descargas/escritorio/mundo.json", nullptr},
      {"/descargas/escritorio/objetos/ab/abcdef", base_version, "https://tovira.example/descargas/escritorio/objetos/ab/abcdef",
       nullptr},
      {"indice.json", base_version, "https://tovira.example/descargas/escritorio/juegos/uno/indice.json", nullptr},
      {"objetos/", base_addons, "https://tovira.example/api/objetos/", nullptr},
      {"/o/", base_addons, "https://tovira.example/o/", nullptr},
      {"0f1e", "https://tovira.example/api/objetos/", "https://tovira.example/api/objetos/0f1e", nullptr},
      {"http://127.0.0.1:8080/catalogo.json", nullptr, "http://127.0.0.1:8080/catalogo.json", nullptr},
      {"HTTPS://EXAMPLE.COM", nullptr, "https://example.com/", nullptr},
  };
  // The last two rows have no base, so they are parsed as absolute.
  for (const Caso& caso : casos) comprobar(caso);
}

// Only "%" with two hexadecimal digits is decoded; a "%" short of two digits
// at the end, or before a non-digit, stays as written.
TEST(DescodificarPorcentajes, SoloPorcentajeConDosCifras) {
  // "%%41" gives "%A" because the first '%' lacks two hex digits and stays, then %41 decodes.
  // "%2541" gives "%41" because decoding is a single pass. "%00" yields a NUL byte, built with
  // std::string(1, '\0') since a literal would be empty.
  const std::pair<std::string, std::string> casos[] = {
      {"a%20b", "a b"},   {"%41%6a%6A", "Ajj"}, {"%", "%"},      {"%4", "%4"},
      {"x%41", "xA"},     {"%4g%41", "%4gA"},   {"%%41", "%A"},  {"%2541", "%41"},
      {"%00", std::string(1, '\0')},         {"%C3%B1", "\xC3\xB1"}, {"%FF", "\xFF"},
  };
  for (const auto& [entrada, salida] : casos) {
    SCOPED_TRACE(entrada);
    // Decoding works on bytes, so "%FF" produces the raw byte without any check of the text's
    // encoding.
    EXPECT_EQ(descodificar_porcentajes(entrada), salida);
  }
}

}  // namespace
}  // namespace tovira::url
