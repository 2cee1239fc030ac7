// The console add-on test (--prueba-addon [nombre]): a whole cycle of the
// add-on manager for one add-on, on the console, without a window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addons/poner.h"
#include "addons/registros_addons.h"
#include "comun/resultado.h"
#include "red/cliente_http.h"
#include "lanzador/estado.h"
#include "url/url.h"

namespace tovira {

// The add-on name given after the switch, unchanged (also when empty), or
// "HolaSelmora".
std::string addon_de_prueba(std::optional<std::string> argumento);

// The first record named exactly `nombre` (letter case counts), or nothing.
std::optional<AddonInstalado> sacar_por_nombre(std::vector<AddonInstalado> lista, std::string_view nombre);

// "no aparece en la carpeta AddOns".
std::string no_aparece();

// Reads the catalogue and prints "catálogo {dirección}: {n} addons · en
// {documentos}", installs the add-on, checks each of its catalogue files on
// disk, finds it in the AddOns folder and prints "instalado {nombre}
// {versión}: {n} ficheros comprobados; el .toc dice «{título}» {versión}",
// installs it again ("instalado otra vez: bien"), removes it and prints
// "quitado: sin rastro" or "quitado: queda la carpeta (con lo del jugador)".
// The documents folder is the console one (HOME, or TOVIRA_DOCUMENTOS).
// Fails with the first step's text: those of carpeta_documentos,
// bajar_catalogo_addons, comprobar_catalogo_addons, poner_addon and
// borrar_addon, "«{nombre}» no está en el catálogo", "{ruta}: {causa}",
// "{ruta} no casa con el catálogo" and no_aparece().
Resultado<void> probar_addon(const Cliente& cliente, const url::Url& url_addons, const std::string& nombre,
                             const OpcionesAddon& opciones = {});

// The runner: 0 on success; 1 after "ERROR: {text}" on standard error.
[[nodiscard]] int prueba_addon(Estado& est, const std::string& nombre);

}  // namespace tovira
