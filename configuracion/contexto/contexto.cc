/*
 * Builds the launcher's fixed context in one pass: the identity, one main window, the content
 * policy, the updater plug-in settings, the page files, the decoded icon, the package information,
 * the permissions and the two bridge scripts. Every step but the version parse fills fixed data
 * and cannot fail. The build stops at compile time unless CMake defines both the web-host and
 * signing-key macros.
 */
#include "contexto/contexto.h"

#include "comun/version_producto.h"
#include "contexto/icono.h"

#ifndef TOVIRA_SERVIDOR_WEB
#error "TOVIRA_SERVIDOR_WEB must name the maker's web host (set by CMake)"
#endif
#ifndef TOVIRA_CLAVE_ACTUALIZACION
#error "TOVIRA_CLAVE_ACTUALIZACION must hold the update signing key (set by CMake)"
#endif

namespace tovira::configuracion {
namespace {

constexpr std::string_view nombre_del_producto = "Tovira Games";

AjustesDeVentana ventana_principal() {
  return AjustesDeVentana{
      .etiqueta = std::string(permisos::ventana_principal),
      .direccion = "index.html",
      .titulo = std::string(nombre_del_producto),
      .tamano = {1180, 700},
      .tamano_minimo = Tamano{940, 580},
      .tamano_maximo = std::nullopt,
      .posicion = std::nullopt,
      .centrada = true,
      .fondo = {16, 12, 20, 255},
  };
}

}  // namespace

Resultado<ContextoGenerado> crear_contexto(RecursosDePagina ficheros) {
  ContextoGenerado c;
  Configuracion& conf = c.configuracion;
  conf.identidad = {std::string(nombre_del_producto), std::string(version_del_producto),
                    "vod.udozivezado.varezedu"};
  conf.ventanas.push_back(ventana_principal());
  conf.politica =
      "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self'; connect-src ipc: " + std::string(origen_del_canal);
  conf.objeto_global = ObjetoGlobal::si;
  conf.carpeta_de_pagina = "../ui";
  conf.iconos = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};

  nlohmann::ordered_json actualizador = nlohmann::ordered_json::object();
  // The endpoint is formed by joining string literals at compile time, so TOVIRA_SERVIDOR_WEB must
  // expand to a string literal.
  actualizador["endpoints"] = nlohmann::ordered_json::array(
      {std::string(TOVIRA_SERVIDOR_WEB "/descargas/lanzador/latest.json")});
  actualizador["pubkey"] = TOVIRA_CLAVE_ACTUALIZACION;
  // ordered_json keeps insertion order, so the keys serialise as "endpoints", "pubkey", "windows"
  // in the order they are set here.
  actualizador["windows"] = {{"installMode", "passive"}};
  conf.complementos.emplace("updater", std::move(actualizador));

  c.ficheros = std::make_unique<const RecursosDePagina>(ficheros);
  // An unreadable PNG yields an empty optional here, not a failure.
  c.icono = leer_icono_png(icono_png());

  // The only step that can fail; its error is returned with a prefix, and the half-filled context
  // is dropped.
  auto version = leer_version_semantica(version_del_producto, reglas_de_version_del_paquete);
  if (!version) return fallo("el contexto generado no se puede crear: " + version.error());
  c.paquete = {std::string(nombre_del_producto), std::move(*version), "Tovira Games",
               "Tovira Games: el lanzador de escritorio (instala, actualiza y abre los juegos)",
               "rirozurozaz"};
  c.permisos = permisos::crear_permisos();
  c.guiones_del_puente = {std::string(guion_del_puente()), std::string(guion_del_actualizador())};
  return c;
}

}  // namespace tovira::configuracion
