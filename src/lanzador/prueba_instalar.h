// The console install test (--prueba-instalar [id]): one whole install of a
// game and a check of every installed file, on the console, without a window.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "comun/resultado.h"
#include "instalar/descarga.h"
#include "instalar/progreso.h"
#include "lanzador/estado.h"

namespace tovira {

// The game id given after the switch, unchanged, or "selmora".
std::string juego_de_prueba(std::optional<std::string> argumento);

// The test's games root: TOVIRA_RAIZ as written when set and valid text;
// else LOCALAPPDATA's counterpart here (XDG_DATA_HOME) when set and valid
// text, else ".", joined with "Tovira Games" and "Juegos".
std::filesystem::path raiz_de_prueba();

// One progress line, as the test prints it:
//   "  descargando    5.0 /   120.0 MB · 3/40 ficheros · 1.5 MB/s"
std::string linea_de_progreso(const Progreso& p);

// Finds the game, fetches and checks its version document and index, prints
// the first line ("{nombre} {instalado|nada} → {codigo} ({n} ficheros) en
// {raiz}"), installs with progress lines, prints "instalada la {} en {} s",
// checks every file and prints "comprobada: {} ficheros rotos". Fails with the
// first step's text; once a line cannot be written to standard output, the
// run stops (a running install through the cancel flag, so it resumes next
// time) and fails with "no se puede escribir en la salida: {system text}".
Resultado<void> probar_instalacion(Estado& est, const std::string& id, const std::filesystem::path& raiz,
                                   const OpcionesDescarga& opciones = {});

// The runner: 0 on success; 1 after "ERROR: {text}" on standard error.
[[nodiscard]] int prueba_instalar(Estado& est, const std::string& id);

}  // namespace tovira
