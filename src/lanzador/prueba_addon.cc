/*
 * Runs the console add-on test: probar_addon fetches and checks the catalogue, installs the named
 * add-on, checks its files on disk, confirms the folder scan lists it, reinstalls it and removes
 * it, printing a line per stage. The first failing step, or a line that cannot be written, ends
 * the run with that text.
 */
#include "lanzador/prueba_addon.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "comun/texto.h"
#include "addons/borrar.h"
#include "addons/catalogo_addons.h"
#include "addons/instalados.h"
#include "addons/registro.h"
#include "documentos/fichero_local.h"
#include "documentos/rutas.h"
#include "lanzador/consola.h"

namespace tovira {

std::string addon_de_prueba(std::optional<std::string> argumento) {
  return argumento ? std::move(*argumento) : std::string("HolaSelmora");
}

// The list is taken by value so the match can be moved out; a linear scan where the first exact
// match wins.
std::optional<AddonInstalado> sacar_por_nombre(std::vector<AddonInstalado> lista, std::string_view nombre) {
  for (AddonInstalado& a : lista) {
    if (a.nombre == nombre) return std::move(a);
  }
  return std::nullopt;
}

std::string no_aparece() { return "no aparece en la carpeta " + std::string(carpeta_de_addons); }

Resultado<void> probar_addon(const Cliente& cliente, const url::Url& url_addons, const std::string& nombre,
                             const OpcionesAddon& opciones) {
  SalidaDeConsola salida;
  const std::filesystem::path docs = TOVIRA_INTENTAR(carpeta_documentos(ServicioDeCarpetas::ninguno));
  const CatalogoAddons catalogo = TOVIRA_INTENTAR(bajar_catalogo_addons(cliente, url_addons));
  TOVIRA_ASEGURAR(comprobar_catalogo_addons(catalogo));
  salida.escribir("catálogo " + url_addons.texto() + ": " + std::to_string(catalogo.addons.size()) +
                             " addons · en " + texto_de_ruta(docs));
  // The same check follows each of the four lines, so a console that cannot be written stops the
  // run before the next step starts.
  if (auto f = salida.fallo()) return fallo(std::move(*f));

  const AddonPublicado* entrada = TOVIRA_INTENTAR(buscar_addon(catalogo, nombre));

  const std::string version = TOVIRA_INTENTAR(poner_addon(cliente, url_addons, docs, nombre, opciones));

  // The entry of the whole catalogue was never validated, so its paths go
  // through the same rule as every other path taken from a document.
  const auto carpeta_addon = docs / carpeta_de_addons / nombre;
  const auto no_casa = [](const Fichero& f) { return fallo(f.ruta + " no casa con el catálogo"); };
  for (const Fichero& f : entrada->ficheros) {
    if (!ruta_relativa_segura(f.ruta)) return no_casa(f);
    auto leido = sha256_de_fichero(ruta_local(carpeta_addon, f.ruta), f.bytes);
    if (!leido) return fallo(f.ruta + ": " + leido.error());
    // Size and hash must both match; a mismatch in either gives the same text naming the file.
    if (leido->bytes != f.bytes || leido->sha256 != f.sha256) return no_casa(f);
  }

  // The scan runs after the install, so a missing record means the installed files are not seen as
  // an add-on.
  auto encontrado = sacar_por_nombre(addons_instalados(docs), nombre);
  if (!encontrado) return fallo(no_aparece());
  salida.escribir("instalado " + nombre + " " + version + ": " + std::to_string(entrada->ficheros.size()) +
                             " ficheros comprobados; el .toc dice «" + encontrado->titulo + "» " +
                             encontrado->version);
  if (auto f = salida.fallo()) return fallo(std::move(*f));

  // The second install goes over the existing one and only has to succeed; its version is not
  // compared with the first.
  TOVIRA_ASEGURAR(poner_addon(cliente, url_addons, docs, nombre, opciones));
  salida.escribir("instalado otra vez: bien");
  if (auto f = salida.fallo()) return fallo(std::move(*f));

  TOVIRA_ASEGURAR(borrar_addon(docs, nombre));
  std::error_code error;
  // With the error_code overload any failure to read the status yields a status that does not
  // exist, so an unreadable folder is reported as "sin rastro".
  const bool queda = std::filesystem::exists(std::filesystem::status(carpeta_addon, error));
  salida.escribir(std::string("quitado: ") + (queda ? "queda la carpeta (con lo del jugador)" : "sin rastro"));
  if (auto f = salida.fallo()) return fallo(std::move(*f));
  return {};
}

int prueba_addon(Estado& est, const std::string& nombre) {
  // The add-on options take their default.
  auto resultado = probar_addon(est.cliente, est.url_addons, nombre);
  if (!resultado) {
    // The run fails with 1 whether or not this last line gets out: a
    // standard error that cannot be written leaves nobody else to tell.
    (void)escribir_linea(stderr, "ERROR: " + resultado.error());
    return 1;
  }
  return 0;
}

}  // namespace tovira
