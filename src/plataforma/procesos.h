// Starting other programs: the game, and the desktop's opener for folders and
// web addresses. A started program is never waited for by the caller and is
// never left behind as a zombie: a small thread reaps it when it ends.
//
// Unlike a system that locks the files of a running program, this one lets
// them be deleted or replaced under it. So the commands that remove or change
// a game's files ask the system first (`carpeta_en_uso`) and hold the folder
// while they work: a hold fails while some program of the user runs from
// inside it, whoever started it, and while it is held nothing is started from
// inside it. No list of started games is kept: the system knows them better
// (a game that starts its real process and exits, a launcher started again).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comun/resultado.h"

namespace tovira::plataforma {

// Starts `programa` with `argumentos` (each one argument, in order) and
// `carpeta` as its working folder, inheriting the environment and the
// standard handles but no other descriptor, with every signal at its default
// and none blocked. A relative `programa` is taken from the caller's working
// folder, not from `carpeta`. Fails with the system's text of the start
// failure ("No such file or directory", "Permission denied", ...), or with
// that of EBUSY ("Device or resource busy") when `carpeta` is a held folder,
// inside one or above one (`ReservaDeCarpeta`); nothing is started then.
Resultado<void> iniciar_programa(const std::filesystem::path& programa, const std::vector<std::string>& argumentos,
                                 const std::filesystem::path& carpeta);

// Why a folder counts as in use: what a running program of the user uses at
// or below it, as the system names it (its working folder, its executable, a
// file it has mapped or open; at its old path when it was deleted since), or
// the folder itself when the system could not be asked.
struct CarpetaEnUso {
  std::filesystem::path ruta;
  // "Device or resource busy" (EBUSY), or "no se sabe qué programas están en
  // marcha: {causa}" when the process table cannot be read (then the folder
  // counts as in use: nothing is deleted on a guess).
  std::string causa;
};

// The first thing found that a process of this user, other than this one,
// uses at or below `carpeta`: its working folder, its executable, a mapped
// file or an open file (on Linux /proc/<pid>/cwd, exe, maps and fd; the
// folder is compared after making it absolute and resolving links, and what a
// process still uses after it was deleted counts at its old path). Nothing
// when no process uses anything there. Processes of other users are not
// looked at: the system does not let one user see, or remove, what another
// keeps open.
std::optional<CarpetaEnUso> carpeta_en_uso(const std::filesystem::path& carpeta);

// A hold on a folder, taken by a command that is about to delete or replace
// what is inside it (a game folder, a version folder), and released when the
// object goes. While it holds a folder, `iniciar_programa` refuses every
// working folder that is that folder, inside it or above it.
class ReservaDeCarpeta {
 public:
  ReservaDeCarpeta() = default;  // holds nothing
  ReservaDeCarpeta(const ReservaDeCarpeta&) = delete;
  ReservaDeCarpeta& operator=(const ReservaDeCarpeta&) = delete;
  ~ReservaDeCarpeta() { soltar(); }

  // Holds `carpeta` (letting go of what this object held before), or holds
  // nothing and gives what `carpeta_en_uso` found there. The check and the
  // hold are one step against `iniciar_programa`, so no start of this
  // process can slip in between. Several holds may overlap.
  std::optional<CarpetaEnUso> tomar(const std::filesystem::path& carpeta);
  void soltar() noexcept;

 private:
  std::uint64_t numero_ = 0;  // 0: holds nothing
};

// The desktop's opener ("xdg-open" here, found through PATH), given exactly
// one argument: a folder or a web address. Never run through a shell; the
// same inheritance as `iniciar_programa`, in the caller's working folder.
// What it opens is not a game: no hold stops it. Fails with the system's text
// of the start failure.
Resultado<void> abrir_con_explorador(const std::string& que);

}  // namespace tovira::plataforma
