// Starting other programs: the game, and the desktop's opener for folders and
// web addresses. A started program is never waited for by the caller and is
// never left behind as a zombie: a small thread reaps it when it ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "comun/resultado.h"

namespace tovira::plataforma {

// Starts `programa` with `argumentos` (each one argument, in order) and
// `carpeta` as its working folder, inheriting the environment and the
// standard handles but no other descriptor, with every signal at its default
// and none blocked. A relative `programa` is taken from the caller's working
// folder, not from `carpeta`. Fails with the system's text of the start
// failure ("No such file or directory", "Permission denied", ...).
Resultado<void> iniciar_programa(const std::filesystem::path& programa, const std::vector<std::string>& argumentos,
                                 const std::filesystem::path& carpeta);

// Lets `programa` be started: adds the execute permission wherever the read
// permission is set. Published builds carry no permissions, so every game
// executable needs it once it is on disk. Fails with the system's text.
Resultado<void> hacer_ejecutable(const std::filesystem::path& programa);

// The desktop's opener ("xdg-open" here, found through PATH), given exactly
// one argument: a folder or a web address. Never run through a shell; the
// same inheritance as `iniciar_programa`, in the caller's working folder.
// Fails with the system's text of the start failure.
Resultado<void> abrir_con_explorador(const std::string& que);

}  // namespace tovira::plataforma
