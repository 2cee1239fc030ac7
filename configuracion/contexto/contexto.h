// configuracion: the fixed configuration, the embedded page files and the
// page's permissions. It uses src/comun and its own libraries (nlohmann JSON,
// libpng, Brotli), never a module of src/ above src/comun.
//
// The application context: the launcher's fixed configuration, built once at
// start-up on a thread of its own and then handed whole to the window shell,
// which keeps it, unchanged, until the process ends.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/resultado.h"
#include "comun/version.h"
#include "contexto/recursos.h"
#include "permisos/permisos.h"

namespace tovira::configuracion {

// The page's own origin (the shell serves the page files under this scheme and
// host) and the origin the shell reserves for its IPC channel.
inline constexpr std::string_view esquema_de_pagina = "tovira";
inline constexpr std::string_view origen_de_pagina = "tovira://localhost";
inline constexpr std::string_view origen_del_canal = "http://ipc.tovira.localhost";
// The page-side name of the bridge's message channel and of the global object.
inline constexpr std::string_view canal_del_puente = "tovira";

struct Identidad {
  std::string nombre_del_producto;  // "Tovira Games"
  std::string version;              // "0.1.3"
  std::string identificador;        // names the single-instance objects
};

struct Tamano {
  double ancho = 0;
  double alto = 0;
  friend bool operator==(const Tamano&, const Tamano&) = default;
};

struct Posicion {
  double x = 0;
  double y = 0;
};

struct Color {
  std::uint8_t rojo = 0, verde = 0, azul = 0, alfa = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

struct AjustesDeVentana {
  std::string etiqueta;   // "principal"
  std::string direccion;  // a key of the page files without its "/": "index.html"
  std::string titulo;
  Tamano tamano;
  std::optional<Tamano> tamano_minimo;
  std::optional<Tamano> tamano_maximo;
  std::optional<Posicion> posicion;  // none: centred on the screen
  bool centrada = true;
  Color fondo;
  bool decoraciones = true;
  bool redimensionable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool cerrable = true;
  bool visible = true;
  bool enfocada = true;
  bool enfocable = true;
  bool maximizada = false;
  bool pantalla_completa = false;
  bool transparente = false;
  bool siempre_encima = false;
  bool siempre_debajo = false;
  bool en_barra_de_tareas = true;
  bool sombra = true;
  bool contenido_protegido = false;
  bool soltar_ficheros = true;
};

enum class ObjetoGlobal { no, si };

struct Configuracion {
  Identidad identidad;
  std::vector<AjustesDeVentana> ventanas;
  std::string politica;  // content-security policy, without script-src
  ObjetoGlobal objeto_global = ObjetoGlobal::si;
  std::string carpeta_de_pagina;  // "../ui", only used when building
  std::vector<std::string> iconos;
  // Plug-in name to its settings; "updater" holds "endpoints", "pubkey" and
  // "windows" {"installMode"}, in that order.
  std::map<std::string, nlohmann::ordered_json> complementos;
};

struct ImagenRgba {
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
  std::vector<std::uint8_t> pixeles;  // ancho * alto * 4 bytes, rows from the top, R G B A
};

struct InformacionDePaquete {
  std::string nombre;
  VersionSemantica version;
  std::string autores;
  std::string descripcion;
  std::string nombre_en_clave;
};

// Move-only: the context goes from the start-up thread to the entry and from
// there to the shell, never copied.
struct ContextoGenerado {
  Configuracion configuracion;
  std::unique_ptr<const RecursosDePagina> ficheros;
  std::optional<ImagenRgba> icono;
  InformacionDePaquete paquete;
  permisos::Permisos permisos;
  // The page-side scripts: the bridge's core script, then the updater's.
  std::array<std::string, 2> guiones_del_puente;

  ContextoGenerado() = default;
  ContextoGenerado(ContextoGenerado&&) = default;
  ContextoGenerado& operator=(ContextoGenerado&&) = default;
  ContextoGenerado(const ContextoGenerado&) = delete;
  ContextoGenerado& operator=(const ContextoGenerado&) = delete;
};

// Builds the context from fixed data and the page files (moved in). The fixed
// data cannot fail; a failure would be a fault of the program itself, and its
// text is the report of that fault. A failed memory request ends the process
// (see `memoria_agotada`).
Resultado<ContextoGenerado> crear_contexto(RecursosDePagina ficheros);

// How the package information reads the product version: no leading "v",
// and numeric pre-release identifiers may carry leading zeros.
inline constexpr ReglasDeVersion reglas_de_version_del_paquete{.v_delante = false, .ceros_en_previa = true};

// The bridge's core script: defines the page's global object `tovira` with
// `invoke(orden, argumentos)` (a promise of the parsed JSON answer, rejected
// with the error text) and `listen(evento, manejador)` (a promise of a
// function that detaches the handler; the handler receives {event, id,
// payload}) and `version`, the running launcher's version text. The host
// delivers events by calling `tovira.__recibir(nombre, carga_json)`.
std::string_view guion_del_puente();
// The updater's script: adds `tovira.actualizador` when the object exists.
std::string_view guion_del_actualizador();

}  // namespace tovira::configuracion
