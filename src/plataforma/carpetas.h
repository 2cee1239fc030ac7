// The user's known folders, as this operating system names them. Each call
// looks at the environment (and for Documents at the user's folder settings)
// anew, caches nothing and creates nothing.
#pragma once

#include <filesystem>

#include "comun/resultado.h"

namespace tovira::plataforma {

// The user's folder for local application data: $XDG_DATA_HOME when it holds
// an absolute path, else $HOME/.local/share.
// Fails when HOME is needed and is unset or empty ("no se encuentra la
// carpeta personal: la variable de entorno HOME no está definida"), not valid
// UTF-8 ("…: la variable de entorno HOME no es texto Unicode válido") or not
// an absolute path ("…: la variable de entorno HOME no es una ruta absoluta
// («valor»)").
Resultado<std::filesystem::path> carpeta_datos_locales();

// The user's Documents folder: XDG_DOCUMENTS_DIR of the user-dirs.dirs file
// in $XDG_CONFIG_HOME (when absolute) or else $HOME/.config, in its two
// forms "$HOME/…" and "/…" (the last valid line wins); else $HOME/Documents.
// Fails with the texts of `carpeta_datos_locales` when HOME is needed and
// unusable.
Resultado<std::filesystem::path> carpeta_documentos_usuario();

}  // namespace tovira::plataforma
