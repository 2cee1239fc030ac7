// The host parser: IPv6 in brackets, opaque hosts of non-special schemes, and
// domains of special schemes (percent-decoded, UTS #46 through ICU, then the
// forbidden code points and the IPv4 forms).
#include <unicode/uidna.h>

#include <memory>
#include <string>

#include "url/detalle/codificacion.h"
#include "url/detalle/ip.h"
#include "url/detalle/registro.h"

namespace tovira::url::detalle {

namespace {

constexpr std::string_view dominio_malo = "invalid international domain name";
constexpr std::string_view caracter_malo = "invalid domain character";

// The forbidden host code points. Any one of them anywhere in an opaque host fails the parse with
// caracter_malo.
bool prohibido_en_anfitrion(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds every C0 control, '%' and DEL to the host set. It is checked on the ASCII result of the
// domain conversion, so a '%' that survives one round of percent-decoding ("%2525" becomes "%25")
// fails here.
bool prohibido_en_dominio(unsigned char c) {
  return prohibido_en_anfitrion(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Deleter that closes the shared converter with uidna_close when the static unique_ptr is
// destroyed.
struct CerrarIdna {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One converter for the process: ICU's UTS #46 object is immutable after
// creation and safe to share between threads.
const UIDNA* convertidor() {
  static const std::unique_ptr<UIDNA, CerrarIdna> idna = [] {
    UErrorCode error = U_ZERO_ERROR;
    // CheckBidi and CheckJoiners on, nontransitional processing, no STD3
    // rules. CheckHyphens and VerifyDnsLength are off: their errors are
    // masked out after each conversion.
    UIDNA* creado = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &error);
    // If creation fails, the pointer stays null and every domain that needs ICU then fails with
    // dominio_malo.
    if (U_FAILURE(error)) creado = nullptr;
    return std::unique_ptr<UIDNA, CerrarIdna>(creado);
  }();
  return idna.get();
}

// These are the length and hyphen errors from checks turned off above. Masking them lets labels
// such as "a--b" or an empty label pass, while any other error bit still fails the domain.
constexpr std::uint32_t errores_ignorados = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                            UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                            UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// True when any dot-separated label starts with "xn--" in any letter case. Such a label must go
// through ICU so that its Punycode is checked. For "a.XN--b" the second label makes it true.
bool alguna_etiqueta_ace(std::string_view dominio) {
  std::size_t inicio = 0;
  for (;;) {
    std::string_view etiqueta = dominio.substr(inicio, dominio.find('.', inicio) - inicio);
    if (etiqueta.size() >= 4 && minuscula(etiqueta[0]) == 'x' && minuscula(etiqueta[1]) == 'n' &&
        etiqueta[2] == '-' && etiqueta[3] == '-') {
      return true;
    }
    std::size_t punto = dominio.find('.', inicio);
    if (punto == std::string_view::npos) return false;
    inicio = punto + 1;
  }
}

// Domain to ASCII with beStrict false.
Resultado<std::string> dominio_a_ascii(const std::string& dominio) {
  std::string resultado;
  if (es_ascii(dominio) && !alguna_etiqueta_ace(dominio)) {
    // Without non-ASCII text or ACE labels UTS #46 only lower-cases.
    resultado = dominio;
    for (char& c : resultado) c = minuscula(c);
  } else {
    const UIDNA* idna = convertidor();
    if (idna == nullptr) return fallo(std::string(dominio_malo));
    // Keeps the input length within the int32_t that ICU takes.
    if (dominio.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fallo(std::string(dominio_malo));
    const auto largo = static_cast<int32_t>(dominio.size());
    resultado.resize(dominio.size() * 4 + 64);
    // At most two tries. The first uses a guess of four bytes per input byte plus 64. On
    // U_BUFFER_OVERFLOW_ERROR, escrito holds the needed length, and the second try uses exactly
    // that plus one.
    for (int intento = 0; intento < 2; ++intento) {
      UErrorCode error = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t escrito = uidna_nameToASCII_UTF8(idna, dominio.data(), largo, resultado.data(),
                                               static_cast<int32_t>(resultado.size()), &info, &error);
      if (error == U_BUFFER_OVERFLOW_ERROR && intento == 0) {
        resultado.resize(static_cast<std::size_t>(escrito) + 1);
        continue;
      }
      if (U_FAILURE(error)) return fallo(std::string(dominio_malo));
      if ((info.errors & ~errores_ignorados) != 0) return fallo(std::string(dominio_malo));
      resultado.resize(static_cast<std::size_t>(escrito));
      break;
    }
  }
  // A domain that the conversion maps to nothing would be an empty host, so it fails too.
  if (resultado.empty()) return fallo(std::string(dominio_malo));
  return resultado;
}

Resultado<std::string> anfitrion_opaco(std::string_view entrada) {
  for (char c : entrada) {
    if (prohibido_en_anfitrion(static_cast<unsigned char>(c))) return fallo(std::string(caracter_malo));
  }
  return codificado(entrada, Conjunto::control_c0);
}

}  // namespace

Resultado<std::string> analizar_anfitrion(std::string_view entrada, bool especial) {
  if (!entrada.empty() && entrada.front() == '[') {
    // A lone "[" or one without a closing "]" fails. Otherwise the brackets are stripped before
    // the IPv6 parse.
    if (entrada.size() < 2 || entrada.back() != ']') return fallo(std::string(ipv6_mala));
    return analizar_ipv6(entrada.substr(1, entrada.size() - 2));
  }
  // Brackets are tested before the scheme, so IPv6 works in any scheme. An empty non-special host
  // passes as opaque, while an empty special one fails below.
  if (!especial) return anfitrion_opaco(entrada);
  if (entrada.empty()) return fallo(error_host_vacio);

  // Percent escapes are decoded before the conversion, so "ex%61mple.com" is converted as
  // "example.com". The decoded bytes pass through utf8_saneado before ICU sees them.
  std::string dominio = utf8_saneado(descodificar_porcentajes(entrada));
  std::string ascii = TOVIRA_INTENTAR(dominio_a_ascii(dominio));
  for (char c : ascii) {
    if (prohibido_en_dominio(static_cast<unsigned char>(c))) return fallo(std::string(caracter_malo));
  }
  // A host that termina_en_numero accepts is handed to the IPv4 parser, and its result or failure
  // is final. Any other host is returned as the ASCII domain.
  if (termina_en_numero(ascii)) return analizar_ipv4(ascii);
  return ascii;
}

}  // namespace tovira::url::detalle
