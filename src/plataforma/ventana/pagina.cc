/*
 * Serves page files from the embedded resource table. The request address becomes a path and then
 * a lookup key, and the key is tried with fallbacks until a file is found. HTML bodies are turned
 * into valid UTF-8, the content type is chosen by signature or by extension, and HTML answers get
 * a Content-Security-Policy made from the configured policy plus the matched page's script and
 * style hashes. responder_pagina calls the other functions in that order. The helpers keep no
 * state, so each answer depends only on its arguments.
 */
#include "plataforma/ventana/pagina.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "comun/texto.h"
#include "url/codificacion.h"

namespace tovira::plataforma::escritorio {
namespace {

using configuracion::ClaseDeHuella;
using configuracion::HuellaDePolitica;

// The size check comes first so that substr never starts past the end; an empty `fin` always
// matches.
bool termina_en(std::string_view s, std::string_view fin) {
  return s.size() >= fin.size() && s.substr(s.size() - fin.size()) == fin;
}

// The start of an HTML document: one of these tags (after optional white
// space), followed by a blank or ">".
bool parece_html(std::string_view cuerpo) {
  std::size_t i = 0;
  while (i < cuerpo.size() && (cuerpo[i] == ' ' || cuerpo[i] == '\t' || cuerpo[i] == '\n' ||
                               cuerpo[i] == '\r' || cuerpo[i] == '\f')) {
    ++i;
  }
  cuerpo.remove_prefix(i);
  static constexpr std::array<std::string_view, 17> etiquetas = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  // A tag counts only when at least one byte follows it and that byte is a blank or ">". So a body
  // that is exactly "<HTML" is not HTML, and "<BODY>" is rejected by "<B" (next byte "O") but
  // accepted by "<BODY".
  for (std::string_view etiqueta : etiquetas) {
    if (empieza_sin_mayusculas(cuerpo, etiqueta) && cuerpo.size() > etiqueta.size() &&
        (cuerpo[etiqueta.size()] == ' ' || cuerpo[etiqueta.size()] == '>')) {
      return true;
    }
  }
  return false;
}

// Binary signatures are tested before the HTML test, so a body that starts with a known signature
// never reaches parece_html. A WOFF header is accepted only when the four bytes at offset 4 are
// one of the two listed flavors.
std::optional<std::string> tipo_por_firma(std::span<const std::uint8_t> b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  auto empieza = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  auto sabor_de_letra = [&] {
    return s.size() >= 8 && (s.substr(4, 4) == std::string_view("\x00\x01\x00\x00", 4) || s.substr(4, 4) == "OTTO");
  };
  if (empieza("\x89PNG")) return "image/png";
  if (empieza("\xFF\xD8\xFF")) return "image/jpeg";
  if (empieza("GIF87a") || empieza("GIF89a")) return "image/gif";
  // The size check ensures that substr(8, 4) yields four bytes; a shorter body starting with
  // "RIFF" falls through to the later tests.
  if (s.size() >= 12 && empieza("RIFF") && s.substr(8, 4) == "WEBP") return "image/webp";
  if ((empieza("wOFF") || empieza("wOF2")) && sabor_de_letra()) return "application/font-woff";
  if (empieza("%PDF-")) return "application/pdf";
  if (parece_html(s)) return "text/html";
  return std::nullopt;
}

// Only the last path component is examined, and the extension is whatever follows its last dot,
// compared case-sensitively. "a.b/c", "x." and "X.JS" all give "text/html".
std::string tipo_por_extension(std::string_view ruta) {
  auto barra = ruta.find_last_of('/');
  std::string_view nombre = barra == std::string_view::npos ? ruta : ruta.substr(barra + 1);
  auto punto = nombre.rfind('.');
  if (punto == std::string_view::npos) return "text/html";
  std::string_view ext = nombre.substr(punto + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  return "text/html";
}

struct Directiva {
  std::string nombre;
  std::vector<std::string> fuentes;
};

// Does nothing when there are no hashes, so no empty directive is ever created. A missing
// directive is appended at the end. "'self'" is added at most once so that, next to the hashed
// inline code, the directive still admits the page's own files.
void agregar_huellas(std::vector<Directiva>& directivas, std::string_view nombre,
                     const std::vector<std::string_view>& huellas) {
  if (huellas.empty()) return;
  auto it = std::find_if(directivas.begin(), directivas.end(),
                         [&](const Directiva& d) { return d.nombre == nombre; });
  if (it == directivas.end()) {
    directivas.push_back({std::string(nombre), {}});
    // push_back may have invalidated `it`, so it is reset to the element just added.
    it = directivas.end() - 1;
  }
  if (std::find(it->fuentes.begin(), it->fuentes.end(), "'self'") == it->fuentes.end()) {
    it->fuentes.emplace_back("'self'");
  }
  for (std::string_view h : huellas) it->fuentes.emplace_back(h);
}

}  // namespace

// The first header with exactly this name wins; the comparison is case-sensitive.
const std::string* RespuestaDePagina::cabecera(std::string_view nombre) const {
  for (const CabeceraHttp& c : cabeceras) {
    if (c.nombre == nombre) return &c.valor;
  }
  return nullptr;
}

std::string ruta_de_peticion(std::string_view direccion) {
  direccion = direccion.substr(0, direccion.find_first_of("?#"));
  if (auto esquema = direccion.find("://"); esquema != std::string_view::npos) {
    auto barra = direccion.find('/', esquema + 3);
    direccion = barra == std::string_view::npos ? std::string_view() : direccion.substr(barra);
  }
  if (termina_en(direccion, "/")) direccion.remove_suffix(1);
  std::string ruta = utf8_saneado(url::descodificar_porcentajes(direccion));
  // Only one leading "/" goes: "//a" becomes "/a", which clave_de_ruta then reduces to "/a".
  if (!ruta.empty() && ruta.front() == '/') ruta.erase(0, 1);
  if (ruta.empty()) ruta = "index.html";
  return ruta;
}

std::string clave_de_ruta(std::string_view ruta) {
  std::string clave;
  std::size_t inicio = 0;
  // The loop runs while `inicio` equals the size so that the part after the last separator is also
  // taken; an empty `ruta` makes one pass and yields "/". Example: "a//./b\c" gives "/a/b/c".
  while (inicio <= ruta.size()) {
    std::size_t fin = ruta.find_first_of("/\\", inicio);
    if (fin == std::string_view::npos) fin = ruta.size();
    std::string_view parte = ruta.substr(inicio, fin - inicio);
    if (!parte.empty() && parte != ".") {
      clave += '/';
      clave += parte;
    }
    inicio = fin + 1;
  }
  return clave.empty() ? "/" : clave;
}

std::string tipo_de_contenido(std::span<const std::uint8_t> cuerpo, std::string_view ruta) {
  // SVG is text that may begin with "<!--", which parece_html would report as "text/html".
  // Skipping the sniffing keeps "image/svg+xml".
  if (!termina_en(ruta, ".svg")) {
    if (auto tipo = tipo_por_firma(cuerpo)) return *tipo;
  }
  return tipo_por_extension(ruta);
}

std::string politica_con_huellas(std::string_view politica, const std::vector<HuellaDePolitica>& huellas) {
  std::vector<Directiva> directivas;
  std::size_t inicio = 0;
  // Each ";" piece is split at white space: the first word is the directive's name and the rest
  // are its sources. A blank piece is skipped. A repeated directive name is dropped whole.
  while (inicio <= politica.size()) {
    std::size_t fin = politica.find(';', inicio);
    if (fin == std::string_view::npos) fin = politica.size();
    std::string_view pieza = politica.substr(inicio, fin - inicio);
    Directiva d;
    std::size_t k = 0;
    while (k < pieza.size()) {
      while (k < pieza.size() && std::isspace(static_cast<unsigned char>(pieza[k]))) ++k;
      std::size_t fin_palabra = k;
      while (fin_palabra < pieza.size() && !std::isspace(static_cast<unsigned char>(pieza[fin_palabra]))) {
        ++fin_palabra;
      }
      if (fin_palabra > k) {
        std::string palabra(pieza.substr(k, fin_palabra - k));
        if (d.nombre.empty()) d.nombre = std::move(palabra);
        else d.fuentes.push_back(std::move(palabra));
      }
      k = fin_palabra;
    }
    if (!d.nombre.empty()) {
      auto igual = std::find_if(directivas.begin(), directivas.end(),
                                [&](const Directiva& o) { return o.nombre == d.nombre; });
      if (igual == directivas.end()) directivas.push_back(std::move(d));  // the first one counts
    }
    inicio = fin + 1;
  }
  // Hashes of class guion go to script-src; every other class goes to style-src.
  std::vector<std::string_view> de_guion, de_estilo;
  for (const HuellaDePolitica& h : huellas) {
    (h.clase == ClaseDeHuella::guion ? de_guion : de_estilo).push_back(h.texto);
  }
  agregar_huellas(directivas, "script-src", de_guion);
  agregar_huellas(directivas, "style-src", de_estilo);
  // Example: "default-src 'self'; script-src a; script-src b" with one script hash h gives
  // "default-src 'self'; script-src a 'self' h".
  std::string salida;
  for (const Directiva& d : directivas) {
    if (!salida.empty()) salida += "; ";
    salida += d.nombre;
    for (const std::string& f : d.fuentes) {
      salida += ' ';
      salida += f;
    }
  }
  return salida;
}

RespuestaDePagina responder_pagina(const configuracion::RecursosDePagina& recursos,
                                   std::string_view politica, std::string_view direccion,
                                   std::string_view origen_de_ventana) {
  const std::string ruta = ruta_de_peticion(direccion);
  const std::string clave = clave_de_ruta(ruta);
  std::string encontrada;
  std::optional<std::vector<std::uint8_t>> fichero;
  // Candidates are tried in order. For "docs" they are "/docs", "/docs.html", "/docs/index.html"
  // and then "/index.html". `encontrada` keeps the candidate that matched, because it later
  // decides the HTML handling and the hashes.
  for (std::string candidata : {clave, clave + ".html", clave + "/index.html", std::string("/index.html")}) {
    fichero = recursos.leer_fichero_de_pagina(candidata);
    if (fichero) {
      encontrada = std::move(candidata);
      break;
    }
  }
  RespuestaDePagina r;
  // This happens only when even "/index.html" is missing from the table.
  if (!fichero) {
    r.estado = 500;
    r.tipo = "text/plain";
    std::string texto = "no hay ningún fichero de página para " + ruta;
    r.cuerpo.assign(texto.begin(), texto.end());
    r.cabeceras = {{"Content-Type", r.tipo}, {"Access-Control-Allow-Origin", std::string(origen_de_ventana)}};
    return r;
  }
  // Whether the body is HTML depends on the matched file's name, not on the requested path.
  const bool es_html = termina_en(encontrada, ".html");
  if (es_html) {
    std::string texto = utf8_saneado(
        std::string_view(reinterpret_cast<const char*>(fichero->data()), fichero->size()));
    r.cuerpo.assign(texto.begin(), texto.end());
  } else {
    r.cuerpo = std::move(*fichero);
  }
  // The type uses the requested path, not the matched one. "docs" served from "/docs.html" has no
  // extension, so an unrecognized body falls back to "text/html".
  r.tipo = tipo_de_contenido(r.cuerpo, ruta);
  r.cabeceras = {{"Content-Type", r.tipo}, {"Access-Control-Allow-Origin", std::string(origen_de_ventana)}};
  if (es_html) {
    // The hashes are looked up under the matched file's name, the same key that was read.
    r.cabeceras.push_back(
        {"Content-Security-Policy", politica_con_huellas(politica, recursos.huellas_de_pagina(encontrada))});
  }
  return r;
}

}  // namespace tovira::plataforma::escritorio
