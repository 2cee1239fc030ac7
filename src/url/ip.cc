/*
 * Turns IPv4 and IPv6 host text into numbers and writes them back in canonical form. The IPv4 side
 * splits on dots and reads each part with numero_ipv4. termina_en_numero uses the same two steps
 * to decide whether a domain must be read by analizar_ipv4. analizar_ipv6 fills eight 16-bit
 * pieces, moves the pieces after "::" to the end, and writes the address with its longest zero run
 * compressed.
 */
#include "url/detalle/ip.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "url/detalle/codificacion.h"

namespace tovira::url::detalle {

namespace {

// Values above this are all "too big" alike; capping keeps the sum exact.
constexpr std::uint64_t tope = std::uint64_t{1} << 40;

// The result always has at least one part: "" gives one empty part, and "1..2" gives "1", "" and
// "2".
std::vector<std::string_view> partir_en_puntos(std::string_view texto) {
  std::vector<std::string_view> partes;
  std::size_t inicio = 0;
  for (;;) {
    std::size_t punto = texto.find('.', inicio);
    if (punto == std::string_view::npos) {
      partes.push_back(texto.substr(inicio));
      return partes;
    }
    partes.push_back(texto.substr(inicio, punto - inicio));
    inicio = punto + 1;
  }
}

// The IPv4 number parser: nothing for failure.
std::optional<std::uint64_t> numero_ipv4(std::string_view texto) {
  if (texto.empty()) return std::nullopt;
  int base = 10;
  // A lone "0" stays decimal. "0x" with nothing after it reads as 0, because the digit loop never
  // runs.
  if (texto.size() >= 2 && texto[0] == '0' && (texto[1] == 'x' || texto[1] == 'X')) {
    texto.remove_prefix(2);
    base = 16;
  } else if (texto.size() >= 2 && texto[0] == '0') {
    texto.remove_prefix(1);
    base = 8;
  }
  std::uint64_t valor = 0;
  for (char c : texto) {
    int cifra;
    if (base == 16 && es_hex(c)) {
      cifra = valor_hex(c);
    } else if (es_digito(c) && c - '0' < base) {
      cifra = c - '0';
    } else {
      return std::nullopt;
    }
    if (valor < tope) valor = valor * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(cifra);
    // Once capped, the value stays at tope, which fails both the 255 check and every last-part
    // limit.
    if (valor > tope) valor = tope;
  }
  return valor;
}

}  // namespace

bool termina_en_numero(std::string_view dominio) {
  auto partes = partir_en_puntos(dominio);
  // A domain ending in "." is judged by the label before the dot. An empty domain is not numeric.
  if (partes.back().empty()) {
    if (partes.size() == 1) return false;
    partes.pop_back();
  }
  std::string_view ultima = partes.back();
  if (!ultima.empty()) {
    bool solo_cifras = true;
    for (char c : ultima) solo_cifras = solo_cifras && es_digito(c);
    if (solo_cifras) return true;
  }
  return numero_ipv4(ultima).has_value();
}

Resultado<std::string> analizar_ipv4(std::string_view texto) {
  auto partes = partir_en_puntos(texto);
  if (partes.back().empty() && partes.size() > 1) partes.pop_back();
  if (partes.size() > 4) return fallo(std::string(ipv4_mala));
  std::vector<std::uint64_t> numeros;
  for (std::string_view parte : partes) {
    auto n = numero_ipv4(parte);
    if (!n) return fallo(std::string(ipv4_mala));
    numeros.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numeros.size(); ++i) {
    if (numeros[i] > 255) return fallo(std::string(ipv4_mala));
  }
  // The last part fills the bytes the others leave: with one part it may reach 2^32 - 1, with four
  // parts only 255. Example: "192.168.1" has a last limit of 2^16 and gives 192.168.0.1.
  const std::uint64_t limite = std::uint64_t{1} << (8 * (5 - numeros.size()));
  if (numeros.back() >= limite) return fallo(std::string(ipv4_mala));
  std::uint64_t ipv4 = numeros.back();
  for (std::size_t i = 0; i + 1 < numeros.size(); ++i) ipv4 += numeros[i] << (8 * (3 - i));

  std::string salida;
  for (int i = 3; i >= 0; --i) {
    salida += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i > 0) salida += '.';
  }
  return salida;
}

Resultado<std::string> analizar_ipv6(std::string_view texto) {
  std::array<std::uint16_t, 8> piezas{};
  std::size_t indice = 0;
  std::optional<std::size_t> comprimido;
  std::size_t p = 0;
  const std::size_t n = texto.size();
  auto en = [&](std::size_t k) { return k < n ? texto[k] : '\0'; };
  auto mala = [] { return fallo(std::string(ipv6_mala)); };

  // A leading colon must start "::". That counts as one piece, and the compression point is the
  // index after it.
  if (en(p) == ':') {
    if (en(p + 1) != ':') return mala();
    p += 2;
    comprimido = ++indice;
  }
  while (p < n) {
    if (indice == 8) return mala();
    // This branch is reached only for the second colon of "::", since each piece consumes the
    // colon after it. A second "::" fails.
    if (texto[p] == ':') {
      if (comprimido) return mala();
      ++p;
      comprimido = ++indice;
      continue;
    }
    unsigned valor = 0, largo = 0;
    while (largo < 4 && p < n && es_hex(texto[p])) {
      valor = valor * 16 + static_cast<unsigned>(valor_hex(texto[p]));
      ++p;
      ++largo;
    }
    // A dot means the hex just read began an embedded IPv4 address. The cursor steps back and the
    // text is reread as decimal, which needs two free pieces (indice at most 6).
    if (p < n && texto[p] == '.') {
      if (largo == 0) return mala();
      p -= largo;
      if (indice > 6) return mala();
      int vistos = 0;
      while (p < n) {
        std::optional<unsigned> pieza;
        if (vistos > 0) {
          if (texto[p] == '.' && vistos < 4) {
            ++p;
          } else {
            return mala();
          }
        }
        if (!es_digito(en(p))) return mala();
        while (es_digito(en(p))) {
          unsigned cifra = static_cast<unsigned>(texto[p] - '0');
          if (!pieza) {
            pieza = cifra;
          } else if (*pieza == 0) {
            return mala();
          } else {
            pieza = *pieza * 10 + cifra;
          }
          if (*pieza > 255) return mala();
          ++p;
        }
        // Every two decimal parts share one piece, high byte first.
        piezas[indice] = static_cast<std::uint16_t>(piezas[indice] * 0x100 + *pieza);
        ++vistos;
        if (vistos == 2 || vistos == 4) ++indice;
      }
      if (vistos != 4) return mala();
      break;
    }
    if (p < n && texto[p] == ':') {
      ++p;
      if (p >= n) return mala();
    } else if (p < n) {
      return mala();
    }
    piezas[indice] = static_cast<std::uint16_t>(valor);
    ++indice;
  }
  // Pieces written after the compression point move to the end, and the zeros fill the gap.
  // Example: "1::2" leaves pieces 1, 0, 2 with indice 3 and comprimido 2, and one swap puts the 2
  // in piece 7.
  if (comprimido) {
    std::size_t cambios = indice - *comprimido;
    indice = 7;
    while (indice != 0 && cambios > 0) {
      std::swap(piezas[indice], piezas[*comprimido + cambios - 1]);
      --indice;
      --cambios;
    }
  } else if (indice != 8) {
    return mala();
  }

  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> hueco;
  // Starting at 1 means a single zero piece is never compressed. The strict comparison keeps the
  // first of several equal runs.
  std::size_t mejor = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && piezas[j] == 0) ++j;
    if (j - i > mejor) {
      mejor = j - i;
      hueco = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string salida = "[";
  bool saltar_ceros = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (saltar_ceros && piezas[i] == 0) continue;
    saltar_ceros = false;
    if (hueco && *hueco == i) {
      // Inside the address, the ':' after the previous piece is already written, so one more colon
      // gives "::".
      salida += i == 0 ? "::" : ":";
      saltar_ceros = true;
      continue;
    }
    std::string cifras;
    unsigned v = piezas[i];
    // A do loop, so that a zero piece still writes "0". No leading zeros are written.
    do {
      cifras.insert(cifras.begin(), cifra_hex(v));
      v >>= 4;
    } while (v != 0);
    salida += cifras;
    if (i != 7) salida += ':';
  }
  salida += ']';
  return salida;
}

}  // namespace tovira::url::detalle
