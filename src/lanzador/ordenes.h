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
#include "documentos/json_lector.h"
#include "documentos/registros.h"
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

Resultado<std::string> orden_ver_catalogo(Mando& m);
Resultado<std::string> orden_estado_juego(Mando& m, const std::string& id);
Resultado<std::string> orden_servidor(Mando& m, const std::string& id);
Resultado<std::string> orden_instalar_juego(Mando& m, const std::string& id);
Resultado<std::string> orden_reparar_juego(Mando& m, const std::string& id);
Resultado<std::string> orden_desinstalar_juego(Mando& m, const std::string& id);
Resultado<std::string> orden_jugar(Mando& m, const std::string& id);
Resultado<std::string> orden_abrir_carpeta(Mando& m, const std::string& id);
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

// The installed record of game `id` under `raiz` (see leer_instalado), or
// nothing. An id that breaks the game id rule names no game folder, so
// nothing is read for it (the page's text never leads a read out of `raiz`).
std::optional<Instalado> instalado_de(const std::filesystem::path& raiz, const std::string& id);

// Creates `carpeta` with every missing parent and opens it in the desktop's
// opener; answers null, or the system's text alone.
Resultado<std::string> crear_y_abrir_carpeta(const std::filesystem::path& carpeta);

}  // namespace tovira
