/*
 * Tests the permission set built by crear_permisos: a catalogue of eleven manifests with one allow
 * and one deny permission per command, and 92 keys granted to the "principal" window for local
 * content. admitir_orden sends the launcher's own commands to the dispatcher, admits a "plugin:"
 * key when a granted entry matches the call, and otherwise refuses it with "Command … not allowed
 * by ACL". A hand-built Permisos exercises remote entries, web-view patterns, denials and the
 * own-manifest flag, and the last tests check origen_de and the text helpers.
 */
#include "permisos/permisos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tovira::permisos {
namespace {

// Built on first use as a function-local static and shared by every test in the file.
const Permisos& permisos() {
  static const Permisos p = crear_permisos();
  return p;
}

// The keys the page's window holds, written out by service.
const std::vector<std::string>& claves_concedidas() {
  // Keys take the form "plugin:" + service + "|" + command; the per-service counts 8, 4, 5, 22, 8,
  // 1, 12, 4 and 28 add up to 92, the same as the non-core default-set sizes in the catalogue
  // table.
  static const std::vector<std::string> claves = [] {
    const std::vector<std::pair<std::string, std::vector<std::string>>> por_servicio = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "toolkit_version", "version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
    };
    std::vector<std::string> v;
    for (const auto& [servicio, ordenes] : por_servicio) {
      for (const std::string& o : ordenes) v.push_back("plugin:" + servicio + "|" + o);
    }
    return v;
  }();
  return claves;
}

// Commands outside the catalogue, which the admission table expects to go to the dispatcher.
const std::vector<std::string> ordenes_propias = {
    "ver_catalogo", "estado_juego", "servidor", "instalar_juego", "reparar_juego", "cancelar",
    "desinstalar_juego", "jugar", "abrir_carpeta", "abrir_web", "lanzador", "actualizar_lanzador",
    "ver_addons", "instalar_addon", "quitar_addon", "abrir_carpeta_addons"};

// A call as the page sends it: local origin, from the "principal" window and web-view, at the
// page's own address.
Llamada desde_la_pagina(std::string_view orden) {
  return Llamada{.orden = orden, .ventana = "principal", .webview = "principal", .origen = Origen::local,
                 .direccion = "tovira://localhost/index.html"};
}

TEST(PermisosCatalogo, OnceManifiestosConDosPermisosPorOrden) {
  struct Caso {
    const char* manifiesto;
    std::size_t ordenes;
    std::size_t por_defecto;
  };
  // The command counts add up to 169, and two permissions each make the 338 checked at the end.
  const std::vector<Caso> casos = {
      {"core", 0, 9},         {"core:app", 16, 8},   {"core:event", 4, 4},    {"core:image", 5, 5},
      {"core:menu", 22, 22},  {"core:path", 8, 8},   {"core:resources", 1, 1}, {"core:tray", 12, 12},
      {"core:webview", 18, 4}, {"core:window", 79, 28}, {"updater", 4, 4},
  };
  const Catalogo& catalogo = permisos().catalogo;
  ASSERT_EQ(catalogo.size(), casos.size());
  std::size_t permisos_en_total = 0;
  // The iterator walks the map alongside the table, so the table's order must be the map's key
  // order.
  auto it = catalogo.begin();
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.manifiesto);
    ASSERT_NE(it, catalogo.end());
    EXPECT_EQ(it->first, caso.manifiesto);  // the map's order is the listed one
    const Manifiesto& m = it->second;
    EXPECT_EQ(m.permisos.size(), 2 * caso.ordenes);
    EXPECT_EQ(m.por_defecto.identificador, "default");
    EXPECT_EQ(m.por_defecto.descripcion, "");
    EXPECT_EQ(m.por_defecto.miembros.size(), caso.por_defecto);
    EXPECT_TRUE(m.conjuntos.empty());
    EXPECT_FALSE(m.esquema_de_ambito_global.has_value());
    // Every permission follows the rule: allow-X allows exactly X, deny-X denies exactly X.
    std::size_t permite = 0;
    for (const auto& [id, p] : m.permisos) {
      SCOPED_TRACE(id);
      EXPECT_EQ(id, p.identificador);
      const bool es_permiso = id.starts_with("allow-");
      ASSERT_TRUE(es_permiso || id.starts_with("deny-"));
      const auto& lista = es_permiso ? p.ordenes_permitidas : p.ordenes_denegadas;
      ASSERT_EQ(lista.size(), 1u);
      EXPECT_TRUE((es_permiso ? p.ordenes_denegadas : p.ordenes_permitidas).empty());
      std::string forma = lista[0];
      // An identifier writes with hyphens what the command writes with underscores, for example
      // "emit_to" becomes "allow-emit-to".
      std::replace(forma.begin(), forma.end(), '_', '-');
      EXPECT_EQ(id, (es_permiso ? "allow-" : "deny-") + forma);
      EXPECT_TRUE(m.permisos.contains((es_permiso ? "deny-" : "allow-") + forma));
      permite += es_permiso;
    }
    EXPECT_EQ(permite, caso.ordenes);
    // The core default set names other manifests' default sets rather than allow- permissions, so
    // these checks skip it.
    if (it->first != "core") {
      std::set<std::string> distintos;
      for (const std::string& miembro : m.por_defecto.miembros) {
        SCOPED_TRACE(miembro);
        EXPECT_TRUE(miembro.starts_with("allow-"));
        EXPECT_TRUE(m.permisos.contains(miembro));
        distintos.insert(miembro);
      }
      // Counting distinct members shows that the default set holds no duplicates.
      EXPECT_EQ(distintos.size(), caso.por_defecto);
    }
    permisos_en_total += m.permisos.size();
    ++it;
  }
  EXPECT_EQ(permisos_en_total, 338u);
  EXPECT_EQ(catalogo.at("core").por_defecto.miembros,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  // Stored order, not sorted order.
  EXPECT_EQ(catalogo.at("core:event").por_defecto.miembros,
            (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  // The shell-version command sorts between supports_multiple_windows and version.
  const auto& app = catalogo.at("core:app").permisos;
  // find must succeed before std::prev and std::next step to its neighbours.
  auto pos = app.find("allow-toolkit-version");
  ASSERT_NE(pos, app.end());
  EXPECT_EQ(std::prev(pos)->first, "allow-supports-multiple-windows");
  EXPECT_EQ(std::next(pos)->first, "allow-version");
}

TEST(PermisosConcesion, NoventaYDosClavesLocalesParaPrincipal) {
  const Permisos& p = permisos();
  std::vector<std::string> claves;
  // The map yields its keys in sorted order, so the expected list is sorted before the comparison.
  for (const auto& [clave, entradas] : p.concedidas) {
    SCOPED_TRACE(clave);
    claves.push_back(clave);
    ASSERT_EQ(entradas.size(), 1u);
    const EntradaConcedida& e = entradas[0];
    EXPECT_EQ(e.contexto.origen, Origen::local);
    EXPECT_FALSE(e.contexto.direccion.has_value());
    ASSERT_EQ(e.ventanas.size(), 1u);
    // The window pattern is the literal "principal", nine character tokens with no wildcard.
    EXPECT_EQ(e.ventanas[0], compilar_patron("principal"));
    EXPECT_EQ(e.ventanas[0].fichas.size(), 9u);
    EXPECT_TRUE(e.webviews.empty());
    EXPECT_FALSE(e.ambito.has_value());
  }
  std::vector<std::string> esperadas = claves_concedidas();
  std::sort(esperadas.begin(), esperadas.end());
  EXPECT_EQ(claves, esperadas);
  EXPECT_EQ(claves.size(), 92u);
  EXPECT_TRUE(p.denegadas.empty());
  EXPECT_TRUE(p.ambitos_de_orden.empty());
  EXPECT_TRUE(p.ambitos_globales.empty());
  EXPECT_EQ(p.manifiesto_propio, ManifiestoPropio::no);
}

TEST(PermisosAdmision, TablaDeLlamadasDeLaVentanaPrincipal) {
  // The three outcomes: admitted for the dispatcher, admitted for a service, or refused.
  enum class Espera { despachador, servicio, rechazo };
  struct Caso {
    std::string orden;
    std::string ventana = "principal";
    Origen origen = Origen::local;
    Espera espera;
  };
  std::vector<Caso> casos = {
      {.orden = "plugin:event|listen", .espera = Espera::servicio},
      {.orden = "plugin:event|unlisten", .espera = Espera::servicio},
      {.orden = "plugin:event|emit", .espera = Espera::servicio},
      {.orden = "plugin:event|emit_to", .espera = Espera::servicio},
      {.orden = "plugin:updater|check", .espera = Espera::rechazo},
      {.orden = "plugin:updater|download", .espera = Espera::rechazo},
      {.orden = "plugin:updater|install", .espera = Espera::rechazo},
      {.orden = "plugin:updater|download_and_install", .espera = Espera::rechazo},
      {.orden = "plugin:app|exit", .espera = Espera::rechazo},
      {.orden = "plugin:app|default_window_icon", .espera = Espera::rechazo},
      {.orden = "plugin:app|app_hide", .espera = Espera::rechazo},
      {.orden = "plugin:app|set_app_theme", .espera = Espera::rechazo},
      {.orden = "plugin:app|version", .espera = Espera::servicio},
      {.orden = "plugin:window|internal_toggle_maximize", .espera = Espera::servicio},
      {.orden = "plugin:window|set_title", .espera = Espera::rechazo},
      {.orden = "plugin:window|close", .espera = Espera::rechazo},
      {.orden = "plugin:window|minimize", .espera = Espera::rechazo},
      {.orden = "plugin:window|start_dragging", .espera = Espera::rechazo},
      {.orden = "plugin:webview|internal_toggle_devtools", .espera = Espera::servicio},
      {.orden = "plugin:webview|create_webview", .espera = Espera::rechazo},
      {.orden = "plugin:webview|set_webview_zoom", .espera = Espera::rechazo},
      // Keys that differ from a granted one, or name nothing.
      {.orden = "plugin:event|Listen", .espera = Espera::rechazo},
      {.orden = "plugin:Event|listen", .espera = Espera::rechazo},
      // The prefix is case-sensitive too: this is no built-in key, so it goes
      // to the dispatcher, which knows no such command.
      {.orden = "Plugin:event|listen", .espera = Espera::despachador},
      {.orden = "plugin:event|listen ", .espera = Espera::rechazo},
      {.orden = "plugin:core:event|listen", .espera = Espera::rechazo},
      {.orden = "plugin:event|nada", .espera = Espera::rechazo},
      {.orden = "plugin:", .espera = Espera::rechazo},
      {.orden = "plugin:ver_catalogo", .espera = Espera::rechazo},
      // Windows whose label is not exactly "principal".
      {.orden = "plugin:event|listen", .ventana = "Principal", .espera = Espera::rechazo},
      {.orden = "plugin:event|listen", .ventana = "PRINCIPAL", .espera = Espera::rechazo},
      {.orden = "plugin:event|listen", .ventana = "principal2", .espera = Espera::rechazo},
      {.orden = "plugin:event|listen", .ventana = "principal ", .espera = Espera::rechazo},
      {.orden = "plugin:event|listen", .ventana = "principa", .espera = Espera::rechazo},
      {.orden = "plugin:event|listen", .ventana = "", .espera = Espera::rechazo},
      // Content from another origin: nothing at all.
      {.orden = "plugin:event|listen", .origen = Origen::remoto, .espera = Espera::rechazo},
      {.orden = "plugin:window|title", .origen = Origen::remoto, .espera = Espera::rechazo},
  };
  // Each own command is tried from "principal", from another window and from remote content.
  for (const std::string& propia : ordenes_propias) {
    casos.push_back({.orden = propia, .espera = Espera::despachador});
    // The own-command path never looks at the window label.
    casos.push_back({.orden = propia, .ventana = "otra", .espera = Espera::despachador});
    casos.push_back({.orden = propia, .origen = Origen::remoto, .espera = Espera::rechazo});
  }
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.orden + " desde «" + caso.ventana + "»" + (caso.origen == Origen::remoto ? " remota" : ""));
    Llamada llamada = desde_la_pagina(caso.orden);
    llamada.ventana = caso.ventana;
    llamada.webview = caso.ventana;
    llamada.origen = caso.origen;
    // A remote call also carries a foreign address, so that origin and address agree.
    if (caso.origen == Origen::remoto) llamada.direccion = "https://ajeno.example/";
    const Resultado<Admision> r = admitir_orden(permisos(), llamada);
    switch (caso.espera) {
      case Espera::despachador:
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->destino, Destino::despachador);
        EXPECT_TRUE(r->entradas.empty());
        break;
      case Espera::servicio:
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->destino, Destino::servicio);
        ASSERT_EQ(r->entradas.size(), 1u);
        // Pointer equality: the admission points at the stored entry itself.
        EXPECT_EQ(r->entradas[0], &permisos().concedidas.at(caso.orden)[0]);
        break;
      case Espera::rechazo:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Command " + caso.orden + " not allowed by ACL");
        break;
    }
  }
}

// Every command of the catalogue is admitted exactly when its allow
// permission is in a default set that the core set gathers.
TEST(PermisosAdmision, SoloLosConjuntosPorDefectoDelNucleo) {
  const Catalogo& catalogo = permisos().catalogo;
  std::size_t admitidas = 0;
  std::size_t ventana_admitidas = 0;
  std::size_t ordenes = 0;
  for (const auto& [nombre, m] : catalogo) {
    for (const auto& [id, p] : m.permisos) {
      if (!id.starts_with("allow-")) continue;
      ++ordenes;
      // clave_de_orden drops the "core:" prefix of the manifest, so "core:app" and "exit" give
      // "plugin:app|exit".
      const std::string clave = clave_de_orden(nombre, p.ordenes_permitidas.at(0));
      SCOPED_TRACE(clave);
      const bool en_defecto = std::ranges::find(m.por_defecto.miembros, id) != m.por_defecto.miembros.end();
      // The core default set gathers only core manifests' defaults, so updater commands stay
      // refused even when they are in updater's own default set.
      const bool esperada = en_defecto && nombre != "updater";
      const Resultado<Admision> r = admitir_orden(permisos(), desde_la_pagina(clave));
      EXPECT_EQ(r.has_value(), esperada);
      if (r) {
        ++admitidas;
        if (nombre == "core:window") ++ventana_admitidas;
      }
    }
  }
  // 169 commands in all, of which 92 are admitted, 28 of them from core:window's 79.
  EXPECT_EQ(ordenes, 169u);
  EXPECT_EQ(admitidas, 92u);
  EXPECT_EQ(ventana_admitidas, 28u);
}

// The parts of the check that the launcher's own grant leaves unused: remote
// entries, web-view patterns, denied commands and the own-manifest flag.
TEST(PermisosAdmision, EntradasRemotasNegadasYManifiestoPropio) {
  Permisos p;
  EntradaConcedida remota;
  // This entry holds only for remote content whose address matches the pattern, from the window
  // "principal".
  remota.contexto = {Origen::remoto, compilar_patron("https://*.ejemplo.com/**")};
  remota.ventanas.push_back(compilar_patron("principal"));
  EntradaConcedida por_webview;
  // No call uses the window "nadie", so this entry grants only through web-view labels that match
  // "vista-*".
  por_webview.ventanas.push_back(compilar_patron("nadie"));
  por_webview.webviews.push_back(compilar_patron("vista-*"));
  p.concedidas["plugin:window|title"] = {remota, por_webview};
  p.concedidas["plugin:window|close"] = {por_webview};
  // A default entry is local with no address pattern; the close cases show that this denial
  // outweighs the web-view grant.
  p.denegadas["plugin:window|close"] = {EntradaConcedida{}};  // local
  p.concedidas["ver_catalogo"] = {por_webview};

  struct Caso {
    const char* orden;
    Origen origen;
    const char* direccion;
    const char* webview;
    ManifiestoPropio propio;
    std::size_t entradas;  // 0: refused
  };
  const std::vector<Caso> casos = {
      {"plugin:window|title", Origen::remoto, "https://www.ejemplo.com/juego", "principal", ManifiestoPropio::no, 1},
      {"plugin:window|title", Origen::remoto, "https://ejemplo.org/", "principal", ManifiestoPropio::no, 0},
      {"plugin:window|title", Origen::local, "tovira://localhost/", "vista-1", ManifiestoPropio::no, 1},
      {"plugin:window|title", Origen::local, "tovira://localhost/", "principal", ManifiestoPropio::no, 0},
      {"plugin:window|close", Origen::local, "tovira://localhost/", "vista-1", ManifiestoPropio::no, 0},
      {"plugin:window|close", Origen::remoto, "https://www.ejemplo.com/", "vista-1", ManifiestoPropio::no, 0},
      {"abrir_web", Origen::local, "tovira://localhost/", "principal", ManifiestoPropio::si, 0},
      {"ver_catalogo", Origen::local, "tovira://localhost/", "vista-2", ManifiestoPropio::si, 1},
      {"ver_catalogo", Origen::local, "tovira://localhost/", "principal", ManifiestoPropio::si, 0},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(std::string(caso.orden) + " " + caso.direccion + " " + caso.webview);
    // The flag is set on the shared p before each case.
    p.manifiesto_propio = caso.propio;
    const Llamada llamada{.orden = caso.orden, .ventana = "principal", .webview = caso.webview,
                          .origen = caso.origen, .direccion = caso.direccion};
    const Resultado<Admision> r = admitir_orden(p, llamada);
    if (caso.entradas == 0) {
      ASSERT_FALSE(r.has_value());
      // A refusal uses the same text as texto_no_permitida.
      EXPECT_EQ(r.error(), texto_no_permitida(caso.orden));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->destino, Destino::servicio);
      EXPECT_EQ(r->entradas.size(), caso.entradas);
    }
  }
}

TEST(PermisosOrigen, SoloElOrigenPropioEsLocal) {
  struct Caso {
    const char* direccion;
    Origen origen;
  };
  const char* propio = "tovira://localhost";
  // Only the exact host with no port is local, even when "?" or "#" follows it at once;
  // "localhost.ajeno.example", a port or a different scheme make the address remote.
  const std::vector<Caso> casos = {
      {"tovira://localhost", Origen::local},
      {"tovira://localhost/", Origen::local},
      {"tovira://localhost/index.html?x=1", Origen::local},
      {"tovira://localhost?x", Origen::local},
      {"tovira://localhost#x", Origen::local},
      {"tovira://localhost.ajeno.example/", Origen::remoto},
      {"tovira://localhost:8080/", Origen::remoto},
      {"tovira://localhos/", Origen::remoto},
      {"https://localhost/", Origen::remoto},
      {"", Origen::remoto},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.direccion);
    EXPECT_EQ(origen_de(caso.direccion, propio), caso.origen);
  }
  // An empty own origin makes every address remote.
  EXPECT_EQ(origen_de("tovira://localhost/", ""), Origen::remoto);
}

TEST(PermisosTextos, RechazosConElNombreLlamado) {
  EXPECT_EQ(texto_no_permitida("plugin:app|exit"), "Command plugin:app|exit not allowed by ACL");
  EXPECT_EQ(clave_de_orden("core:app", "exit"), "plugin:app|exit");
  EXPECT_EQ(clave_de_orden("updater", "check"), "plugin:updater|check");
  // Only checks that the refusal names the key that was called.
  EXPECT_NE(texto_no_servida("plugin:menu|new").find("plugin:menu|new"), std::string::npos);
}

}  // namespace
}  // namespace tovira::permisos
