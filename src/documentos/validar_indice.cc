#include "documentos/validar_indice.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "comun/texto.h"
#include "documentos/rutas.h"

namespace tovira {

namespace {

// UTF-8 -> UTF-16 -> lower case (root locale: no language-specific rules, but
// the context-sensitive final sigma applies) -> UTF-8. Every buffer is sized
// to what it holds: a path of an index may be as long as the index, and
// lower case almost never grows, so the lower-case buffer starts at the
// input's length and is measured exactly only when it does not fit.
std::string a_minusculas(std::string_view texto) {
  // A text of ASCII only lowers byte by byte: no rule beyond A-Z touches it.
  if (es_ascii(texto)) return minusculas_ascii(texto);
  UErrorCode error = U_ZERO_ERROR;
  int32_t largo16 = 0;
  u_strFromUTF8WithSub(nullptr, 0, &largo16, texto.data(), static_cast<int32_t>(texto.size()), 0xFFFD,
                       nullptr, &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return std::string(texto);
  std::vector<UChar> utf16(static_cast<std::size_t>(largo16));
  error = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), largo16, &largo16, texto.data(), static_cast<int32_t>(texto.size()), 0xFFFD,
                       nullptr, &error);
  if (U_FAILURE(error)) return std::string(texto);

  std::vector<UChar> bajas(utf16.size());
  error = U_ZERO_ERROR;
  int32_t largo_bajas = u_strToLower(bajas.data(), static_cast<int32_t>(bajas.size()), utf16.data(), largo16, "", &error);
  if (error == U_BUFFER_OVERFLOW_ERROR) {
    bajas = std::vector<UChar>(static_cast<std::size_t>(largo_bajas));
    error = U_ZERO_ERROR;
    largo_bajas = u_strToLower(bajas.data(), largo_bajas, utf16.data(), largo16, "", &error);
  }
  if (U_FAILURE(error)) return std::string(texto);
  utf16 = std::vector<UChar>();  // gives its memory back before the UTF-8 copy

  int32_t largo8 = 0;
  error = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &largo8, bajas.data(), largo_bajas, &error);
  std::string resultado(static_cast<std::size_t>(largo8), '\0');
  error = U_ZERO_ERROR;
  u_strToUTF8(resultado.data(), largo8, &largo8, bajas.data(), largo_bajas, &error);
  if (U_FAILURE(error)) return std::string(texto);
  return resultado;
}

}  // namespace

std::string minusculas_unicode(std::string_view texto) { return a_minusculas(texto); }

std::string clave_sin_mayusculas(std::string_view texto) {
  if (es_ascii(texto)) return minusculas_ascii(texto);
  std::string clave;
  clave.reserve(texto.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(texto.data());
  const auto largo = static_cast<int32_t>(texto.size());
  for (int32_t i = 0; i < largo;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, largo, c);
    if (c < 0) c = 0xFFFD;
    // The tables of those file systems hold one unit for one: a character
    // beyond the 16-bit range keeps its case.
    const UChar32 plegado = c <= 0xFFFF ? u_foldCase(c, U_FOLD_CASE_DEFAULT) : c;
    uint8_t unidad[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(unidad, n, plegado);
    clave.append(reinterpret_cast<const char*>(unidad), static_cast<std::size_t>(n));
  }
  return clave;
}

namespace {

// `fichero_y_carpeta_de_un_nombre` with each file's key (`clave_sin_mayusculas`
// of its path, in the files' order) already made.
std::optional<std::pair<std::string, std::string>> fichero_y_carpeta_con_claves(const std::vector<Fichero>& ficheros,
                                                                               const std::vector<std::string>& claves) {
  // A folder's key is a beginning of a file's key
  // ending before one of its "/" (the key keeps every "/" where it was).
  // The keys of the folders are never copied: a path may be as long as the
  // index, with a folder at every other byte. Each beginning's FNV-1a hash
  // grows byte by byte and is looked up among the files' whole keys; a hit
  // is compared byte for byte.
  std::unordered_multimap<std::uint64_t, std::size_t> por_hash;
  const auto fnv = [](std::uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 1099511628211ull; };
  constexpr std::uint64_t fnv_inicio = 14695981039346656037ull;
  for (std::size_t i = 0; i < claves.size(); ++i) {
    std::uint64_t h = fnv_inicio;
    for (const char c : claves[i]) h = fnv(h, c);
    por_hash.emplace(h, i);
  }
  for (std::size_t i = 0; i < claves.size(); ++i) {
    const std::string_view clave = claves[i];
    std::uint64_t h = fnv_inicio;
    for (std::size_t j = 0; j < clave.size(); ++j) {
      if (clave[j] == '/') {
        const auto [desde, hasta] = por_hash.equal_range(h);
        for (auto it = desde; it != hasta; ++it) {
          if (claves[it->second] != clave.substr(0, j)) continue;
          // The folder as this file's path spells it: the key keeps the
          // path's "/" one for one, so its spelling ends at the same "/".
          const std::string& ruta = ficheros[i].ruta;
          std::size_t barras = static_cast<std::size_t>(std::count(clave.begin(), clave.begin() + j, '/'));
          std::size_t fin = 0;
          for (fin = ruta.find('/'); barras > 0; --barras) fin = ruta.find('/', fin + 1);
          return std::pair(ficheros[it->second].ruta, ruta.substr(0, fin));
        }
      }
      h = fnv(h, clave[j]);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> fichero_y_carpeta_de_un_nombre(const std::vector<Fichero>& ficheros) {
  // Each file's key, once.
  std::vector<std::string> claves;
  claves.reserve(ficheros.size());
  for (const Fichero& f : ficheros) claves.push_back(clave_sin_mayusculas(f.ruta));
  return fichero_y_carpeta_con_claves(ficheros, claves);
}

std::string texto_fichero_y_carpeta(std::string_view fichero, std::string_view carpeta) {
  return "un fichero y una carpeta tendrían el mismo nombre en el índice: " + std::string(fichero) + " y " +
         std::string(carpeta) + "/";
}

Resultado<void> validar_indice(const Indice& indice, const VersionPublicada* publicada) {
  if (indice.formato != formato_indice) return fallo("el índice no es " + std::string(formato_indice));
  if (publicada != nullptr &&
      (indice.codigo != publicada->codigo || indice.juego != publicada->juego ||
       indice.ejecutable != publicada->ejecutable)) {
    return fallo("el índice no es el de la versión publicada");
  }
  if (indice.ficheros.empty()) return fallo("el índice no trae ficheros");

  bool trae_ejecutable = false;
  // Each path's key, made once for both checks below that use it; reserved
  // whole, so that the views of the set never move.
  std::vector<std::string> claves;
  claves.reserve(indice.ficheros.size());
  {
    std::unordered_set<std::string> vistas;
    std::unordered_set<std::string_view> plegadas;
    vistas.reserve(indice.ficheros.size());
    plegadas.reserve(indice.ficheros.size());
    for (const Fichero& f : indice.ficheros) {
      if (!ruta_relativa_segura(f.ruta)) return fallo("ruta no válida en el índice: " + f.ruta + por_que_no_vale(f.ruta));
      if (!vistas.insert(a_minusculas(f.ruta)).second) return fallo("ruta repetida en el índice: " + f.ruta);
      claves.push_back(clave_sin_mayusculas(f.ruta));
      if (!plegadas.insert(claves.back()).second) return fallo("ruta repetida en el índice: " + f.ruta);
      if (!sha256_valido(f.sha256)) return fallo("sha256 no válido en el índice: " + f.ruta);
      trae_ejecutable = trae_ejecutable || f.ruta == indice.ejecutable;
    }
  }
  if (!trae_ejecutable) return fallo("el índice no trae el ejecutable");
  if (const auto par = fichero_y_carpeta_con_claves(indice.ficheros, claves)) {
    return fallo(texto_fichero_y_carpeta(par->first, par->second));
  }
  return {};
}

}  // namespace tovira
