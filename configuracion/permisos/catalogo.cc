// The fixed command lists of the built-in services and the stored order of
// their default sets. Every service manifest follows one rule: for each
// command, in ascending byte order, an "allow-" and a "deny-" permission.
#include <array>
#include <span>
#include <string_view>

#include "permisos/permisos.h"

namespace tovira::permisos {

namespace {

using std::string_view_literals::operator""sv;

// One service's raw data. Both spans point at the constexpr arrays below, which have static
// storage, so they outlive every use.
struct DatosDeManifiesto {
  std::string_view nombre;
  std::span<const std::string_view> ordenes;      // ascending
  std::span<const std::string_view> por_defecto;  // members as stored
};

// orden_version_de_ventana keeps this list ascending only if its value sorts between
// "supports_multiple_windows" and "version".
constexpr std::array app_ordenes{
    "app_hide"sv, "app_show"sv, "bundle_type"sv, "default_window_icon"sv, "exit"sv,
    "fetch_data_store_identifiers"sv, "identifier"sv, "name"sv, "register_listener"sv,
    "remove_data_store"sv, "remove_listener"sv, "set_app_theme"sv, "set_dock_visibility"sv,
    "supports_multiple_windows"sv, orden_version_de_ventana, "version"sv};
// Members are permission identifiers in hyphen form, for example "register_listener" becomes
// "allow-register-listener". Their stored order differs from the command order and is kept as
// written.
constexpr std::array app_defecto{
    "allow-version"sv, "allow-name"sv, "allow-toolkit-version"sv, "allow-identifier"sv,
    "allow-bundle-type"sv, "allow-register-listener"sv, "allow-remove-listener"sv,
    "allow-supports-multiple-windows"sv};

// Four commands give eight permissions; the default set allows all four commands.
constexpr std::array event_ordenes{"emit"sv, "emit_to"sv, "listen"sv, "unlisten"sv};
constexpr std::array event_defecto{"allow-listen"sv, "allow-unlisten"sv, "allow-emit"sv, "allow-emit-to"sv};

// The default set allows each of the five commands.
constexpr std::array image_ordenes{"from_bytes"sv, "from_path"sv, "new"sv, "rgba"sv, "size"sv};
constexpr std::array image_defecto{"allow-new"sv, "allow-from-bytes"sv, "allow-from-path"sv, "allow-rgba"sv,
                                   "allow-size"sv};

// 22 commands; the default set below holds the allow- form of every one of them.
constexpr std::array menu_ordenes{
    "append"sv, "create_default"sv, "get"sv, "insert"sv, "is_checked"sv, "is_enabled"sv, "items"sv, "new"sv,
    "popup"sv, "prepend"sv, "remove"sv, "remove_at"sv, "set_accelerator"sv, "set_as_app_menu"sv,
    "set_as_help_menu_for_nsapp"sv, "set_as_window_menu"sv, "set_as_windows_menu_for_nsapp"sv,
    "set_checked"sv, "set_enabled"sv, "set_icon"sv, "set_text"sv, "text"sv};
constexpr std::array menu_defecto{
    "allow-new"sv, "allow-append"sv, "allow-prepend"sv, "allow-insert"sv, "allow-remove"sv,
    "allow-remove-at"sv, "allow-items"sv, "allow-get"sv, "allow-popup"sv, "allow-create-default"sv,
    "allow-set-as-app-menu"sv, "allow-set-as-window-menu"sv, "allow-text"sv, "allow-set-text"sv,
    "allow-is-enabled"sv, "allow-set-enabled"sv, "allow-set-accelerator"sv,
    "allow-set-as-windows-menu-for-nsapp"sv, "allow-set-as-help-menu-for-nsapp"sv, "allow-is-checked"sv,
    "allow-set-checked"sv, "allow-set-icon"sv};

// The default set holds the allow- form of all eight commands, in a different order.
constexpr std::array path_ordenes{"basename"sv,  "dirname"sv,   "extname"sv, "is_absolute"sv,
                                  "join"sv,      "normalize"sv, "resolve"sv, "resolve_directory"sv};
constexpr std::array path_defecto{"allow-resolve-directory"sv, "allow-resolve"sv, "allow-normalize"sv,
                                  "allow-join"sv,  "allow-dirname"sv, "allow-extname"sv, "allow-basename"sv,
                                  "allow-is-absolute"sv};

// One command, so the manifest has exactly "allow-close" and "deny-close".
constexpr std::array resources_ordenes{"close"sv};
constexpr std::array resources_defecto{"allow-close"sv};

// All twelve commands appear in the default set as allow- forms.
constexpr std::array tray_ordenes{
    "get_by_id"sv, "new"sv, "remove_by_id"sv, "set_icon"sv, "set_icon_as_template"sv,
    "set_icon_with_as_template"sv, "set_menu"sv, "set_show_menu_on_left_click"sv, "set_temp_dir_path"sv,
    "set_title"sv, "set_tooltip"sv, "set_visible"sv};
constexpr std::array tray_defecto{
    "allow-new"sv, "allow-get-by-id"sv, "allow-remove-by-id"sv, "allow-set-icon"sv, "allow-set-menu"sv,
    "allow-set-tooltip"sv, "allow-set-title"sv, "allow-set-visible"sv, "allow-set-temp-dir-path"sv,
    "allow-set-icon-as-template"sv, "allow-set-icon-with-as-template"sv, "allow-set-show-menu-on-left-click"sv};

// Of these 18 commands the default set allows only four: get_all_webviews, webview_position,
// webview_size and internal_toggle_devtools.
constexpr std::array webview_ordenes{
    "clear_all_browsing_data"sv, "create_webview"sv, "create_webview_window"sv, "get_all_webviews"sv,
    "internal_toggle_devtools"sv, "print"sv, "reparent"sv, "set_webview_auto_resize"sv,
    "set_webview_background_color"sv, "set_webview_focus"sv, "set_webview_position"sv, "set_webview_size"sv,
    "set_webview_zoom"sv, "webview_close"sv, "webview_hide"sv, "webview_position"sv, "webview_show"sv,
    "webview_size"sv};
constexpr std::array webview_defecto{"allow-get-all-webviews"sv, "allow-webview-position"sv,
                                     "allow-webview-size"sv, "allow-internal-toggle-devtools"sv};

// Every command here gets allow- and deny- permissions, but most are absent from the default set.
constexpr std::array window_ordenes{
    "activity_name"sv, "available_monitors"sv, "center"sv, "close"sv, "create"sv, "current_monitor"sv,
    "cursor_position"sv, "destroy"sv, "get_all_windows"sv, "hide"sv, "inner_position"sv, "inner_size"sv,
    "internal_toggle_maximize"sv, "is_always_on_top"sv, "is_closable"sv, "is_decorated"sv, "is_enabled"sv,
    "is_focused"sv, "is_fullscreen"sv, "is_maximizable"sv, "is_maximized"sv, "is_minimizable"sv,
    "is_minimized"sv, "is_resizable"sv, "is_visible"sv, "maximize"sv, "minimize"sv, "monitor_from_point"sv,
    "outer_position"sv, "outer_size"sv, "primary_monitor"sv, "request_user_attention"sv, "scale_factor"sv,
    "scene_identifier"sv, "set_always_on_bottom"sv, "set_always_on_top"sv, "set_background_color"sv,
    "set_badge_count"sv, "set_badge_label"sv, "set_closable"sv, "set_content_protected"sv,
    "set_cursor_grab"sv, "set_cursor_icon"sv, "set_cursor_position"sv, "set_cursor_visible"sv,
    "set_decorations"sv, "set_effects"sv, "set_enabled"sv, "set_focus"sv, "set_focusable"sv,
    "set_fullscreen"sv, "set_fullscreen_on_monitor"sv, "set_icon"sv, "set_ignore_cursor_events"sv,
    "set_max_size"sv, "set_maximizable"sv, "set_min_size"sv, "set_minimizable"sv, "set_overlay_icon"sv,
    "set_position"sv, "set_progress_bar"sv, "set_resizable"sv, "set_shadow"sv, "set_simple_fullscreen"sv,
    "set_size"sv, "set_size_constraints"sv, "set_skip_taskbar"sv, "set_theme"sv, "set_title"sv,
    "set_title_bar_style"sv, "set_visible_on_all_workspaces"sv, "show"sv, "start_dragging"sv,
    "start_resize_dragging"sv, "theme"sv, "title"sv, "toggle_maximize"sv, "unmaximize"sv, "unminimize"sv};
// Mostly read-only queries, plus internal-toggle-maximize; no setter is allowed by default.
constexpr std::array window_defecto{
    "allow-get-all-windows"sv, "allow-scale-factor"sv, "allow-inner-position"sv, "allow-outer-position"sv,
    "allow-inner-size"sv, "allow-outer-size"sv, "allow-is-fullscreen"sv, "allow-is-minimized"sv,
    "allow-is-maximized"sv, "allow-is-focused"sv, "allow-is-decorated"sv, "allow-is-resizable"sv,
    "allow-is-maximizable"sv, "allow-is-minimizable"sv, "allow-is-closable"sv, "allow-is-visible"sv,
    "allow-is-enabled"sv, "allow-title"sv, "allow-current-monitor"sv, "allow-primary-monitor"sv,
    "allow-monitor-from-point"sv, "allow-available-monitors"sv, "allow-cursor-position"sv, "allow-theme"sv,
    "allow-is-always-on-top"sv, "allow-activity-name"sv, "allow-scene-identifier"sv,
    "allow-internal-toggle-maximize"sv};

// The same four names the updater's page script sends after "plugin:updater|", with
// download_and_install as written there.
constexpr std::array updater_ordenes{"check"sv, "download"sv, "download_and_install"sv, "install"sv};
constexpr std::array updater_defecto{"allow-check"sv, "allow-download"sv, "allow-install"sv,
                                     "allow-download-and-install"sv};

// The `core` manifest's default set: the nine core services' sets, as stored.
constexpr std::array core_defecto{
    "core:path:default"sv, "core:event:default"sv, "core:window:default"sv,
    "core:webview:default"sv, "core:app:default"sv, "core:image:default"sv,
    "core:resources:default"sv, "core:menu:default"sv, "core:tray:default"sv};

// Ten services. The "core" manifest is not listed here; crear_catalogo builds it separately with
// only its default set.
constexpr std::array<DatosDeManifiesto, 10> servicios{{
    {"core:app", app_ordenes, app_defecto},
    {"core:event", event_ordenes, event_defecto},
    {"core:image", image_ordenes, image_defecto},
    {"core:menu", menu_ordenes, menu_defecto},
    {"core:path", path_ordenes, path_defecto},
    {"core:resources", resources_ordenes, resources_defecto},
    {"core:tray", tray_ordenes, tray_defecto},
    {"core:webview", webview_ordenes, webview_defecto},
    {"core:window", window_ordenes, window_defecto},
    {"updater", updater_ordenes, updater_defecto},
}};

// Only underscores change: "download_and_install" becomes "download-and-install". No listed
// command contains a hyphen, so distinct commands keep distinct identifiers.
std::string forma_de_identificador(std::string_view orden) {
  std::string forma(orden);
  for (char& c : forma) {
    if (c == '_') c = '-';
  }
  return forma;
}

// The identifier is always "default" and the description empty. Members are copied as strings in
// stored order.
ConjuntoDePermisos conjunto_por_defecto(std::span<const std::string_view> miembros) {
  ConjuntoDePermisos conjunto{.identificador = "default", .descripcion = "", .miembros = {}};
  for (std::string_view m : miembros) conjunto.miembros.emplace_back(m);
  return conjunto;
}

// For each command, in list order, an allow- permission granting only that command and a deny-
// permission denying only that command. The updater's four commands thus yield eight entries:
// "allow-check", "deny-check", and so on.
Manifiesto manifiesto_de_servicio(const DatosDeManifiesto& datos) {
  Manifiesto manifiesto;
  manifiesto.por_defecto = conjunto_por_defecto(datos.por_defecto);
  for (std::string_view orden : datos.ordenes) {
    const std::string forma = forma_de_identificador(orden);
    Permiso permite{.identificador = "allow-" + forma, .ordenes_permitidas = {std::string(orden)},
                    .ordenes_denegadas = {}};
    Permiso niega{.identificador = "deny-" + forma, .ordenes_permitidas = {},
                  .ordenes_denegadas = {std::string(orden)}};
    // The allow- and deny- keys differ by prefix, so a pair never collides under one identifier.
    manifiesto.permisos.emplace(permite.identificador, std::move(permite));
    manifiesto.permisos.emplace(niega.identificador, std::move(niega));
  }
  return manifiesto;
}

}  // namespace

// Gives eleven manifests: "core", which holds only the default set naming the nine core services'
// defaults and no permissions, then the ten services.
Catalogo crear_catalogo() {
  Catalogo catalogo;
  Manifiesto core;
  core.por_defecto = conjunto_por_defecto(core_defecto);
  catalogo.emplace("core", std::move(core));
  for (const DatosDeManifiesto& datos : servicios) {
    catalogo.emplace(std::string(datos.nombre), manifiesto_de_servicio(datos));
  }
  return catalogo;
}

}  // namespace tovira::permisos
