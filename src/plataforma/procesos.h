// Starting other programs: the game, and the desktop's opener for folders and
// web addresses. A started program is never waited for by the caller and is
// never left behind as a zombie: a small thread reaps it when it ends.
//
// Unlike a system that locks the files of a running program, this one lets
// them be deleted or replaced under it. So the layer keeps the programs that
// `iniciar_programa` started, each with its working folder, until they are
// reaped, and lets the commands that remove or replace a game's files hold
// the game's folder: a hold fails while a program started from inside it runs,
// and while it is held nothing is started from inside it.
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
// folder, not from `carpeta`. The program counts as running from `carpeta`
// (see `programa_en_marcha`) until it has ended and been reaped. Fails with the
// system's text of the start failure ("No such file or directory",
// "Permission denied", ...), or with that of EBUSY ("Device or resource busy")
// when `carpeta` is a held folder, inside one or above one (`ReservaDeCarpeta`);
// nothing is started then.
Resultado<void> iniciar_programa(const std::filesystem::path& programa, const std::vector<std::string>& argumentos,
                                 const std::filesystem::path& carpeta);

// Why a folder cannot be held: a program started by `iniciar_programa` still
// runs from `carpeta` (its working folder, as it was given there).
struct CarpetaEnUso {
  std::filesystem::path carpeta;
  std::string causa;  // the system's text of the refusal: "Device or resource busy"
};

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
  // nothing and gives the first running program whose working folder is
  // `carpeta`, inside it or above it: the folders are compared after making
  // them absolute and resolving links. The check and the hold are one step,
  // so no start can slip in between. Several holds may overlap.
  std::optional<CarpetaEnUso> tomar(const std::filesystem::path& carpeta);
  void soltar() noexcept;

 private:
  std::uint64_t numero_ = 0;  // 0: holds nothing
};

// The working folder (as it was given) of one running program that
// `iniciar_programa` started from `carpeta`, from inside it or from above it;
// nothing when there is none. A program that has ended turns to nothing once
// it is reaped, which its own thread does shortly after.
std::optional<std::filesystem::path> programa_en_marcha(const std::filesystem::path& carpeta);

// Lets `programa` be started: adds the execute permission wherever the read
// permission is set. Published builds carry no permissions, so every game
// executable needs it once it is on disk. Fails with the system's text.
Resultado<void> hacer_ejecutable(const std::filesystem::path& programa);

// The desktop's opener ("xdg-open" here, found through PATH), given exactly
// one argument: a folder or a web address. Never run through a shell; the
// same inheritance as `iniciar_programa`, in the caller's working folder.
// What it opens is not a game: it is not kept as running and no hold stops
// it. Fails with the system's text of the start failure.
Resultado<void> abrir_con_explorador(const std::string& que);

}  // namespace tovira::plataforma
