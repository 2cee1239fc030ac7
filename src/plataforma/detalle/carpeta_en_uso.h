// The running-game guard's search of the system, without the lock that makes
// it one step with the starts of this process (procesos.cc holds that lock
// around every call).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "plataforma/procesos.h"

namespace tovira::plataforma::detalle {

// The program's name of the process `pid` as the system shows it to every
// user (/proc/<pid>/comm), or empty.
std::string nombre_de_programa(pid_t pid);

// Whether this process's table of processes may leave some out (/proc
// mounted with "hidepid" or "subset=pid", a PID namespace inside another):
// as the system says, or, for a test that makes sure of it itself, none.
enum class Ocultos { segun_el_sistema, ninguno };

// What `carpeta_en_uso` gives (see there), asked of the system now.
[[nodiscard]] std::optional<CarpetaEnUso> buscar_uso(const std::filesystem::path& carpeta,
                                                     Ocultos ocultos = Ocultos::segun_el_sistema);

}  // namespace tovira::plataforma::detalle
