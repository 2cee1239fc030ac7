/*
 * Lists the add-on folders under AddOns, reads each one's .toc header lines into title, version
 * and notes, and marks those the registry names. `addons_instalados` drives the scan. `leer_toc`
 * splits the text into lines for `tomar_cabecera`, which trims with `recortar` and strips colour
 * escapes with `quitar_colores`.
 */
#include "addons/instalados.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <system_error>

#include "addons/registro.h"
#include "comun/fichero.h"
#include "comun/texto.h"
#include "plataforma/entorno.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

// A .toc is a few lines; a larger file is not read (the add-on is left out).
constexpr std::uint64_t tope_del_toc = 1 << 20;

// `s` without Unicode White_Space at either end. `s` is valid UTF-8.
std::string_view recortar(std::string_view s) {
  // Decodes one UTF-8 code point per step, forward and then backward. A decode failure (c < 0)
  // stops either side, so invalid bytes are never trimmed. Example: "  ab " gives inicio 2 and fin
  // 4, so the result is "ab".
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t inicio = 0;
  const int32_t largo = static_cast<int32_t>(s.size());
  while (inicio < largo) {
    int32_t i = inicio;
    UChar32 c;
    U8_NEXT(p, i, largo, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    inicio = i;
  }
  int32_t fin = largo;
  while (fin > inicio) {
    int32_t i = fin;
    UChar32 c;
    U8_PREV(p, inicio, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    fin = i;
  }
  return s.substr(static_cast<std::size_t>(inicio), static_cast<std::size_t>(fin - inicio));
}

void tomar_cabecera(std::string_view linea, DatosToc& datos) {
  linea = recortar(linea);
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (linea.starts_with(bom)) linea.remove_prefix(bom.size());
  if (!linea.starts_with("##")) return;
  linea.remove_prefix(2);
  const std::size_t dos_puntos = linea.find(':');
  if (dos_puntos == std::string_view::npos) return;
  // Example: "## Title :" gives the key "title".
  const std::string clave = minusculas_ascii(recortar(linea.substr(0, dos_puntos)));
  std::string* campo = clave == "title" ? &datos.titulo
                       : clave == "version" ? &datos.version
                       : clave == "notes" ? &datos.notas
                                          : nullptr;
  // The first non-empty value wins, and a later line with that key is then ignored. An empty value
  // leaves the field open. The value is trimmed again after colours go, so " |cff00ff00 X|r "
  // gives "X".
  if (campo == nullptr || !campo->empty()) return;
  *campo = recortar(quitar_colores(recortar(linea.substr(dos_puntos + 1))));
}

}  // namespace

std::string quitar_colores(std::string_view texto) {
  std::string r;
  r.reserve(texto.size());
  std::size_t i = 0;
  while (i < texto.size()) {
    if (texto[i] == '|' && i + 1 < texto.size()) {
      if (texto[i + 1] == 'r') {
        i += 2;
        continue;
      }
      // Eight hex digits must follow "|c", so "|cff00ff00Hola|r" becomes "Hola", while "|cff0"
      // stays as written.
      if (texto[i + 1] == 'c' && i + 10 <= texto.size() &&
          std::all_of(texto.begin() + i + 2, texto.begin() + i + 10, es_hex)) {
        i += 10;
        continue;
      }
    }
    r.push_back(texto[i]);
    ++i;
  }
  return r;
}

DatosToc leer_toc(std::string_view texto) {
  DatosToc datos;
  while (!texto.empty()) {
    const std::size_t salto = texto.find('\n');
    std::string_view linea = texto.substr(0, salto);
    // npos marks the last line, which has no "\n". Only a line ended by "\n" loses its "\r" here.
    texto.remove_prefix(salto == std::string_view::npos ? texto.size() : salto + 1);
    if (salto != std::string_view::npos && linea.ends_with('\r')) linea.remove_suffix(1);
    tomar_cabecera(linea, datos);
  }
  return datos;
}

bool menor_por_nombre(const AddonInstalado& a, const AddonInstalado& b) {
  // std::string compares its bytes as unsigned char.
  return minusculas_ascii(a.nombre) < minusculas_ascii(b.nombre);
}

std::vector<AddonInstalado> addons_instalados(const fs::path& carpeta) {
  const Registro registro = leer_registro(carpeta);
  std::vector<AddonInstalado> lista;
  std::error_code error;
  fs::directory_iterator it(carpeta / carpeta_de_addons, error);
  if (error) return lista;
  // An error while advancing ends the scan, keeping the add-ons gathered so far.
  for (const fs::directory_iterator fin; it != fin; it.increment(error)) {
    if (error) break;
    const std::string nombre = texto_de_ruta(it->path().filename());
    std::error_code es_carpeta;
    if (!fs::is_directory(it->path(), es_carpeta) || es_carpeta) continue;
    if (!nombre_de_addon_valido(nombre)) continue;
    // A .toc over 1 << 20 bytes, or one that is missing, unreadable or not UTF-8, leaves the
    // add-on out.
    auto texto = leer_fichero_regular(it->path() / (nombre + ".toc"), tope_del_toc);
    if (!texto || !es_utf8_valido(*texto)) continue;
    DatosToc datos = leer_toc(*texto);
    if (datos.titulo.empty()) datos.titulo = nombre;
    const bool del_lanzador = registro.addons.contains(nombre);
    lista.push_back({nombre, std::move(datos.titulo), std::move(datos.version), std::move(datos.notas), del_lanzador});
  }
  // The sort is stable, so names that are equal after lower-casing, such as "Foo" and "FOO", keep
  // the listing's order.
  std::stable_sort(lista.begin(), lista.end(), menor_por_nombre);
  return lista;
}

}  // namespace tovira
