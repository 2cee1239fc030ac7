// The launcher's commands as the dispatcher calls them. Each gives its answer
// as a compact JSON text, or its error text. The dispatcher has already taken
// the argument, the one-operation guard (for the guarded ones) and cleared the
// cancel flag (for installs and repairs); see despachador.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "comun/resultado.h"
#include "indice/registros.h"
#include "lib/despachador.h"

namespace tovira {

Resultado<std::string> orden_ver_catalogo(Mando& m);
Resultado<std::string> orden_estado_juego(Mando& m, const std::string& id);
Resultado<std::string> orden_servidor(Mando& m, const std::string& id);
Resultado<std::string> orden_instalar_juego(Mando& m, const std::string& id);
Resultado<std::string> orden_reparar_juego(Mando& m, const std::string& id);
Resultado<std::string> orden_desinstalar_juego(Mando& m, const std::string& id);
Resultado<std::string> orden_jugar(Mando& m, const std::string& id);
Resultado<std::string> orden_abrir_carpeta(Mando& m, const std::string& id);
Resultado<std::string> orden_abrir_web(Mando& m, const std::string& url);

// The installed record of game `id` under `raiz` (see leer_instalado), or
// nothing. An id that breaks the game id rule names no game folder, so
// nothing is read for it (the page's text never leads a read out of `raiz`).
std::optional<Instalado> instalado_de(const std::filesystem::path& raiz, const std::string& id);

// Commands whose subsystem this build does not carry yet: they reject with a
// text that says so.
Resultado<std::string> orden_no_disponible(std::string_view nombre);

}  // namespace tovira
