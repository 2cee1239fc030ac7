// The page's permissions: the catalogue of the window shell's built-in
// services, the grant that the window `principal` holds, and the admission
// check that the shell applies to every call of the page.
//
// Built-in commands are named by their command key, "plugin:" + service word
// + "|" + command name (`plugin:event|listen`); the service word is the
// manifest name without its leading "core:". Keys are compared byte for byte.
// The launcher's own commands carry no "plugin:" prefix and sit outside the
// grant: from local content they go straight to the launcher's dispatcher.
//
// Everything here is fixed data built once at start-up (`crear_permisos`) and
// only read afterwards; reading it from several threads needs no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/resultado.h"
#include "permisos/patron.h"

namespace tovira::permisos {

// ---- Catalogue -------------------------------------------------------------

struct Permiso {
  std::string identificador;                    // "allow-set-title", "deny-set-title"
  std::vector<std::string> ordenes_permitidas;  // command names
  std::vector<std::string> ordenes_denegadas;

  friend bool operator==(const Permiso&, const Permiso&) = default;
};

struct ConjuntoDePermisos {
  std::string identificador;           // "default"
  std::string descripcion;             // always empty
  std::vector<std::string> miembros;   // permission ids of the same manifest, as stored;
                                       // in the `core` manifest, qualified set names

  friend bool operator==(const ConjuntoDePermisos&, const ConjuntoDePermisos&) = default;
};

struct Manifiesto {
  ConjuntoDePermisos por_defecto;
  std::map<std::string, Permiso> permisos;              // by identifier, ascending
  std::map<std::string, ConjuntoDePermisos> conjuntos;  // named sets: none
  std::optional<std::string> esquema_de_ambito_global;  // absent
};

// Manifest name ("core", "core:app", ..., "updater") to manifest.
using Catalogo = std::map<std::string, Manifiesto>;

// ---- Grant -----------------------------------------------------------------

// Where the content that makes a call comes from: the program's own page
// origin (local) or any other address shown in the window (remote).
enum class Origen { local, remoto };

struct ContextoDeEntrada {
  Origen origen = Origen::local;
  std::optional<Patron> direccion;  // only for remote entries: the address pattern
};

struct EntradaConcedida {
  ContextoDeEntrada contexto;
  std::vector<Patron> ventanas;  // matched against the calling window's label
  std::vector<Patron> webviews;  // matched against the calling web view's label
  std::optional<std::uint64_t> ambito;  // entry of the command scope table
};

// Command key to its entries, ascending by key.
using Concesion = std::map<std::string, std::vector<EntradaConcedida>>;

struct Ambito {
  std::vector<std::string> permitidos;
  std::vector<std::string> denegados;
};

enum class ManifiestoPropio { no, si };

// What the application context carries for the shell.
struct Permisos {
  Catalogo catalogo;
  Concesion concedidas;  // 92 keys, one local entry each, window pattern "principal"
  Concesion denegadas;   // empty
  std::map<std::uint64_t, Ambito> ambitos_de_orden;   // empty
  std::map<std::string, Ambito> ambitos_globales;     // empty
  ManifiestoPropio manifiesto_propio = ManifiestoPropio::no;
};

// The label of the one window, and the name of the shell-version command of
// the `core:app` manifest (key "plugin:app|toolkit_version").
inline constexpr std::string_view ventana_principal = "principal";
inline constexpr std::string_view orden_version_de_ventana = "toolkit_version";

// The eleven manifests: `core` (no commands; its default set gathers the
// default sets of the nine core services) and one per built-in service, each
// holding an "allow-" and a "deny-" permission per command.
Catalogo crear_catalogo();

// Expands the `core` default set: every command that one of its member sets
// allows becomes one key with one local entry for the window pattern
// `ventana`. The updater's default set is not a member, so it grants nothing.
Concesion conceder(const Catalogo& catalogo, std::string_view ventana);

// The catalogue, then the grant for `principal`, with the empty companions.
Permisos crear_permisos();

// "plugin:" + service word + "|" + command: `clave_de_orden("core:app", "exit")`
// gives "plugin:app|exit".
std::string clave_de_orden(std::string_view manifiesto, std::string_view orden);

// ---- Admission -------------------------------------------------------------

// One call of the page, as the shell sees it.
struct Llamada {
  std::string_view orden;      // the called name: a command key or an own command
  std::string_view ventana;    // label of the calling window
  std::string_view webview;    // label of the calling web view
  Origen origen = Origen::local;
  std::string_view direccion;  // the calling document's address (matched for remote content)
};

enum class Destino {
  despachador,  // an own command from local content: hand it to the launcher's dispatcher
  servicio,     // an admitted built-in command: hand it to the shell's service
};

struct Admision {
  Destino destino = Destino::despachador;
  // For `servicio`: the granted entries that matched, pointing into the
  // `Permisos` given (which outlive every call). Empty for `despachador`.
  std::vector<const EntradaConcedida*> entradas;
};

// Decides one call:
// 1. a name without "plugin:" from local content, while the own-manifest flag
//    is off, goes to the dispatcher unchecked;
// 2. otherwise a denied entry matching the content's origin refuses;
// 3. otherwise the granted entries of exactly that key are kept when their
//    context matches the content and one of their web-view patterns matches
//    the web view's label or one of their window patterns the window's label;
// 4. no entry kept refuses.
// Fails with "Command {orden} not allowed by ACL"; the call must then go nowhere.
Resultado<Admision> admitir_orden(const Permisos& permisos, const Llamada& llamada);

// The refusal text of the admission check.
std::string texto_no_permitida(std::string_view orden);

// The rejection for an admitted built-in command that this shell does not
// provide, so that no call of the page is dropped without an answer.
std::string texto_no_servida(std::string_view orden);

// Local when `direccion` lies under `origen_propio` (a scheme and host such
// as "tovira://localhost", compared exactly): it equals the origin or goes on
// with "/", "?" or "#". Everything else is remote.
Origen origen_de(std::string_view direccion, std::string_view origen_propio);

}  // namespace tovira::permisos
