// src/lanzador: the application: the shared state, the dispatcher and the
// commands, the console modes, start-up and the program. It may use every
// module; none uses it.
//
// The launcher's commands as the dispatcher calls them. Each gives its answer
// as a compact JSON text, or its error text. The dispatcher has already taken
// the argument, the one-operation guard (for the guarded ones) and cleared the
// cancel flag (for installs and repairs); see despachador.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "addons/registros_addons.h"
#include "comun/resultado.h"
#include "documentos/json_escritor.h"
#include "documentos/registros.h"
#include "instalar/instalado.h"
#include "lanzador/despachador.h"

namespace tovira {

// The page's answers, written with escribir_compacto: every member present,
// in member order, an empty std::optional as null.

// The answer of `ver_catalogo`.
struct VistaCatalogo {
  std::string nombre;      // the catalogue's name, "" when it has none
  std::string plataforma;  // plataforma::nombre_plataforma
  std::vector<Juego> juegos;
};

// The answer of `estado_juego`: the installed build against the published one.
struct EstadoJuego {
  std::optional<std::uint64_t> instalado;            // installed build code
  std::optional<std::string> contenido;              // installed build's content version
  std::optional<std::uint64_t> publicado;            // null when the version document failed
  std::optional<std::uint64_t> minimo;
  std::optional<std::string> contenido_publicado;
  std::string notas;
  std::uint64_t bytes = 0;  // bytes an install (or an update) would fetch
  bool actualizar = false;
  bool obligatoria = false;  // the installed build is below the published minimum
  std::string carpeta;       // the game's folder as text
  std::optional<std::string> error;  // why the version document failed
};

// The answer of `servidor`: the state of a game's world.
struct EstadoServidor {
  bool en_linea = false;
  std::uint64_t jugadores = 0;
  std::optional<std::string> contenido;  // the content version the world runs
};

// The answer of `ver_addons`: everything the add-on drawer shows.
struct VistaAddons {
  std::string carpeta;                     // <documents>/AddOns as text; it need not exist
  std::vector<AddonPublicado> catalogo;    // the entries that pass validar_addon; empty on `error`
  std::vector<AddonInstalado> instalados;  // addons_instalados, in its order
  std::optional<std::string> error;        // why the catalogue could not be used
};

const esquema::Estructura& esquema_de(const VistaCatalogo*);
const esquema::Estructura& esquema_de(const EstadoJuego*);
const esquema::Estructura& esquema_de(const EstadoServidor*);
const esquema::Estructura& esquema_de(const VistaAddons*);

// `ver_catalogo`: the kept catalogue (fetched on first use) as a
// VistaCatalogo. Fails with the texts of cargar_catalogo.
Resultado<std::string> orden_ver_catalogo(Mando& m);

// `estado_juego`: the installed build of game `id` against the published one,
// as an EstadoJuego. `instalado` and `contenido` come from the installed
// record (null when there is none, or `id` breaks the game id rule); a
// version document that cannot be had is answered in `error`, with the
// published members null. `bytes` is the published build's size when nothing
// is installed; for an update (published code above the installed one) the
// distinct contents the installed build lacks, or 0 when the new index cannot
// be had; 0 otherwise. Fails only with the texts of raiz_de_juegos and
// buscar_juego.
Resultado<std::string> orden_estado_juego(Mando& m, const std::string& id);

// `servidor`: the state of game `id`'s world as an EstadoServidor, read from
// the world-status document at the game's `mundo` (relative to the catalogue).
// A game without one, or a document that cannot be fetched, answers off line
// with 0 players. Any JSON value reads as on line unless its `activo` is
// false; `jugadores` and the first world's `contenido` (in key order) count
// when they have their type. Fails with the texts of buscar_juego, or the URL library's
// text when `mundo` does not resolve.
Resultado<std::string> orden_servidor(Mando& m, const std::string& id);

// `instalar_juego` (under the guard, cancel flag cleared): installs the
// published build of game `id` and answers its code. A game that runs
// meanwhile keeps running: the new build is made beside it. Fails with the
// texts of buscar_juego, bajar_version, the URL library's (the index
// address), bajar_indice, validar_indice, raiz_de_juegos and
// instalar_version, in that order.
Resultado<std::string> orden_instalar_juego(Mando& m, const std::string& id);

// `reparar_juego` (under the guard, cancel flag cleared): checks the installed
// build of game `id` against its index, fetches the damaged files again from
// the published build's address and answers how many were damaged. Refused
// while a program runs from the installed version's folder (an old build that
// still runs after an update is no hindrance), and no game starts from it
// until the repair ends; old builds that nothing runs from go afterwards.
// Fails with the texts of buscar_juego, bajar_version, raiz_de_juegos,
// texto_juego_abierto("quitar", {version folder}, {cause}) and reparar_version.
Resultado<std::string> orden_reparar_juego(Mando& m, const std::string& id);

// `desinstalar_juego` (under the guard): removes the folder of game `id`
// with everything in it and answers null, also when there is no such folder.
// No catalogue is fetched. Fails with texto_no_hay_juego(id) for an id that
// breaks the game id rule, the texts of raiz_de_juegos, and
// texto_juego_abierto("borrar", {folder}, {cause}) while a program runs from
// the folder or when the removal fails (part of it may be gone then).
Resultado<std::string> orden_desinstalar_juego(Mando& m, const std::string& id);

// `jugar`: starts the installed build's executable with the catalogue
// entry's `argumentos`, in the version folder, without waiting for it, then
// minimises the main window; answers null. Fails with the texts of
// raiz_de_juegos, texto_no_instalado() (before any fetch), the texts of
// buscar_juego, and texto_no_se_puede("abrir", {executable}, {cause}) with
// the start's own text (EBUSY while an install or repair holds the folder).
Resultado<std::string> orden_jugar(Mando& m, const std::string& id);

// `abrir_carpeta` (quick): opens the installed version's folder of game
// `id`, or the game's folder when nothing is installed, creating it when
// missing; answers null. Fails with texto_no_hay_juego(id) for an id that
// breaks the game id rule, the texts of raiz_de_juegos and those of
// crear_y_abrir_carpeta.
Resultado<std::string> orden_abrir_carpeta(Mando& m, const std::string& id);

// `abrir_web` (quick): opens the https address `url` in the desktop's
// browser; answers null. Fails with the URL library's text, "solo se abren
// páginas https" for any other scheme, or the text of abrir_con_explorador.
Resultado<std::string> orden_abrir_web(Mando& m, const std::string& url);

// `ver_addons`: scans the AddOns folder, then fetches and checks the
// catalogue. Fails only with the text of carpeta_documentos; a catalogue
// failure is answered in `error`.
Resultado<std::string> orden_ver_addons(Mando& m);
// `instalar_addon` (under the guard): the installed version as a JSON string,
// or the texts of carpeta_documentos and poner_addon.
Resultado<std::string> orden_instalar_addon(Mando& m, const std::string& nombre);
// `quitar_addon` (under the guard): null, or the texts of carpeta_documentos
// and borrar_addon.
Resultado<std::string> orden_quitar_addon(Mando& m, const std::string& nombre);
// `abrir_carpeta_addons`: creates <documents>/AddOns when missing and opens
// it. Fails with the text of carpeta_documentos, the system's text of the
// folder creation alone, or that of abrir_con_explorador.
Resultado<std::string> orden_abrir_carpeta_addons(Mando& m);

// The head of the installed record of game `id` under `raiz` (see
// leer_resumen_instalado), or nothing. An id that breaks the game id rule
// names no game folder, so nothing is read for it (the page's text never
// leads a read out of `raiz`).
[[nodiscard]] std::optional<ResumenInstalado> instalado_de(const std::filesystem::path& raiz, const std::string& id);

// Creates `carpeta` with every missing parent and opens it in the desktop's
// opener; answers null, or the system's text alone.
Resultado<std::string> crear_y_abrir_carpeta(const std::filesystem::path& carpeta);

}  // namespace tovira
