#include "contexto/contexto.h"

#include <charconv>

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

std::optional<std::uint64_t> numero(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [fin, error] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (error != std::errc() || fin != s.data() + s.size()) return std::nullopt;
  return n;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool identificadores_validos(std::string_view s) {
  if (s.empty()) return false;
  std::size_t largo = 0;
  for (char c : s) {
    if (c == '.') {
      if (largo == 0) return false;
      largo = 0;
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') {
      ++largo;
    } else {
      return false;
    }
  }
  return largo != 0;
}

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

Resultado<VersionSemantica> leer_version_semantica(std::string_view texto) {
  auto mal = [&] { return fallo("versión no válida: «" + std::string(texto) + "»"); };
  VersionSemantica v;
  std::string_view resto = texto;
  if (auto mas = resto.find('+'); mas != std::string_view::npos) {
    v.compilacion = std::string(resto.substr(mas + 1));
    if (!identificadores_validos(v.compilacion)) return mal();
    resto = resto.substr(0, mas);
  }
  if (auto guion = resto.find('-'); guion != std::string_view::npos) {
    v.previa = std::string(resto.substr(guion + 1));
    if (!identificadores_validos(v.previa)) return mal();
    resto = resto.substr(0, guion);
  }
  std::uint64_t* partes[] = {&v.mayor, &v.menor, &v.parche};
  for (int i = 0; i < 3; ++i) {
    auto punto = i < 2 ? resto.find('.') : resto.size();
    if (punto == std::string_view::npos) return mal();
    auto n = numero(resto.substr(0, punto));
    if (!n) return mal();
    *partes[i] = *n;
    resto = i < 2 ? resto.substr(punto + 1) : std::string_view();
  }
  return v;
}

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
  actualizador["endpoints"] = nlohmann::ordered_json::array(
      {std::string(TOVIRA_SERVIDOR_WEB) + "/descargas/lanzador/latest.json"});
  actualizador["pubkey"] = TOVIRA_CLAVE_ACTUALIZACION;
  actualizador["windows"] = {{"installMode", "passive"}};
  conf.complementos.emplace("updater", std::move(actualizador));

  c.ficheros = std::make_unique<const RecursosDePagina>(ficheros);
  c.icono = leer_icono_png(icono_png());

  auto version = leer_version_semantica(version_del_producto);
  if (!version) return fallo("el contexto generado no se puede crear: " + version.error());
  c.paquete = {std::string(nombre_del_producto), std::move(*version), "Tovira Games",
               "Tovira Games: el lanzador de escritorio (instala, actualiza y abre los juegos)",
               "rirozurozaz"};
  c.permisos = permisos::crear_permisos();
  c.guiones_del_puente = {std::string(guion_del_puente()), std::string(guion_del_actualizador())};
  return c;
}

}  // namespace tovira::configuracion
