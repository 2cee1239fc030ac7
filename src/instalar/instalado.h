// The games root and the record of a game's installed version.
//
// Layout of a game folder <raiz>/<id>: version folders "v<codigo>", their
// work folders "v<codigo>.parcial" (`sufijo_de_trabajo`; kept across failures
// so the next attempt resumes), "instalado.json" (`fichero_instalado`: one
// Instalado) and "instalado.json.nuevo" (the record being written, never
// read). Downloads in progress lie in a staging folder of the work or version
// folder (see `carpeta_de_parciales`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "comun/resultado.h"
#include "documentos/registros.h"

namespace tovira {

// The record of the installed version in a game folder.
inline constexpr std::string_view fichero_instalado = "instalado.json";

// What a version folder's name gets for the name of its work folder.
inline constexpr std::string_view sufijo_de_trabajo = ".parcial";

// TOVIRA_RAIZ taken as written when it is set and valid text (nothing
// appended, nothing checked or created; a relative path stays relative);
// otherwise the local data folder joined with "Tovira Games" and "Juegos".
// Fails only with the known-folder lookup's own text.
Resultado<std::filesystem::path> raiz_de_juegos();

// The game's installed record, or nothing whatever is wrong: a missing or
// unreadable file, one that is not a regular file (a FIFO or a device is
// never waited on) or is larger than any record of an accepted index, text that is not UTF-8 or does not read as an Instalado, a
// `carpeta` that is not a safe relative path, an index that fails its checks,
// or an executable that is not an existing regular file (links followed).
std::optional<Instalado> leer_instalado(const std::filesystem::path& raiz, std::string_view id);

// The texts of a game that is not there: "no hay ningún juego «{id}»" (no
// game has the id `id`) and "el juego no está instalado" (no usable record).
std::string texto_no_hay_juego(std::string_view id);
std::string texto_no_instalado();

// The text of an install, repair or download that stops because its cancel
// flag is set: "cancelado".
std::string texto_cancelado();

// The text of a removal that fails, with the usual cause said: "no se puede
// {verbo} {que}: {causa} (¿está el juego abierto?)".
std::string texto_juego_abierto(std::string_view verbo, std::string_view que, std::string_view causa);

}  // namespace tovira
