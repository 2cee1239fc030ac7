// Answers the web view's requests for page files from the embedded table:
// the request path, its key with fallbacks to the document, the content type
// and, for HTML, the content-security policy with the page's hashes added.
// Pure functions over immutable data: callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexto/recursos.h"

namespace tovira::plataforma::escritorio {

struct CabeceraHttp {
  std::string nombre;
  std::string valor;
};

struct RespuestaDePagina {
  int estado = 200;
  std::string tipo;  // also sent as "Content-Type"
  std::vector<CabeceraHttp> cabeceras;
  std::vector<std::uint8_t> cuerpo;

  // The value of the header `nombre` (exact name), or null.
  const std::string* cabecera(std::string_view nombre) const;
};

// The answer to one request for `direccion` (the whole address the web view
// asks for). `politica` is the configured policy; `origen_de_ventana` goes
// into "Access-Control-Allow-Origin". Every path that names no file gets the
// document "/index.html"; only a table without it gives status 500.
RespuestaDePagina responder_pagina(const configuracion::RecursosDePagina& recursos,
                                   std::string_view politica, std::string_view direccion,
                                   std::string_view origen_de_ventana);

// The path of an address: cut at the first "?" or "#", after the origin, one
// trailing "/" removed, percent-decoded (invalid UTF-8 becoming U+FFFD), one
// leading "/" removed; "index.html" when empty.
std::string ruta_de_peticion(std::string_view direccion);

// "/" + the components of `ruta` (split at "/" or "\", empty and "."
// components dropped) joined with "/". ".." stays and so matches no file.
std::string clave_de_ruta(std::string_view ruta);

// The type by the body's signature (not for ".svg" paths), else by the
// path's extension; "text/html" when neither tells.
std::string tipo_de_contenido(std::span<const std::uint8_t> cuerpo, std::string_view ruta);

// `politica` with the script hashes added to script-src and the style hashes
// to style-src (each directive created when missing and given "'self'" when
// it lacks it); directives joined with "; ", each once.
std::string politica_con_huellas(std::string_view politica,
                                 const std::vector<configuracion::HuellaDePolitica>& huellas);

}  // namespace tovira::plataforma::escritorio
