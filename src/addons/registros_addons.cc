/*
 * Declares the JSON shape of each add-on record and holds the checks on published add-ons. Each
 * esquema_de overload builds its schema once, on first call, as a function-local static that maps
 * keys to members. validar_addon applies the name rule, then fichero_valido and a case-blind
 * duplicate test to each file in order, then searches for the root .toc file, stopping at the
 * first failure. buscar_addon only finds an entry and checks nothing.
 */
#include "addons/detalle/texto.h"
#include "comun/texto.h"
#include "addons/registros_addons.h"


#include "documentos/rutas.h"

namespace tovira {

using esquema::Estructura;
using esquema::opcional;
using esquema::requerido;

const Estructura& esquema_de(const AddonPublicado*) {
  static const Estructura e("AddonPublicado", {
      requerido<&AddonPublicado::nombre>("nombre"),
      requerido<&AddonPublicado::titulo>("titulo"),
      opcional<&AddonPublicado::resumen>("resumen"),
      opcional<&AddonPublicado::autor>("autor"),
      requerido<&AddonPublicado::version>("version"),
      opcional<&AddonPublicado::interfaz>("interfaz"),
      opcional<&AddonPublicado::actualizado>("actualizado"),
      opcional<&AddonPublicado::descargas>("descargas"),
      opcional<&AddonPublicado::bytes>("bytes"),
      opcional<&AddonPublicado::ficha>("ficha"),
      requerido<&AddonPublicado::ficheros>("ficheros"),
  });
  return e;
}

const Estructura& esquema_de(const CatalogoAddons*) {
  static const Estructura e("CatalogoAddons", {
      requerido<&CatalogoAddons::formato>("formato"),
      opcional<&CatalogoAddons::interfaz>("interfaz"),
      requerido<&CatalogoAddons::objetos>("objetos"),
      requerido<&CatalogoAddons::addons>("addons"),
  });
  return e;
}

const Estructura& esquema_de(const Puesto*) {
  static const Estructura e("Puesto", {
      requerido<&Puesto::version>("version"),
      requerido<&Puesto::ficheros>("ficheros"),
  });
  return e;
}

const Estructura& esquema_de(const Registro*) {
  static const Estructura e("Registro", {
      requerido<&Registro::addons>("addons"),
  });
  return e;
}

const Estructura& esquema_de(const AddonInstalado*) {
  static const Estructura e("AddonInstalado", {
      requerido<&AddonInstalado::nombre>("nombre"),
      requerido<&AddonInstalado::titulo>("titulo"),
      requerido<&AddonInstalado::version>("version"),
      requerido<&AddonInstalado::notas>("notas"),
      requerido<&AddonInstalado::del_lanzador>("del_lanzador"),
  });
  return e;
}

namespace {

// The slash is allowed as the folder separator; a backslash, a colon and every non-ASCII byte are
// refused.
bool caracter_de_ruta(char c) {
  if (es_letra_ascii(c) || es_digito(c)) return true;
  switch (c) {
    case ' ': case '_': case '.': case '(': case ')': case '+': case '-': case '/':
      return true;
    default:
      return false;
  }
}

// Looks only at the byte after each slash. For "a/.b" the second component starts at index 2, a
// dot, so the path fails. For "a/" the start, 2, equals the size, so the test is skipped and the
// path passes, as the empty path does.
bool ningun_componente_oculto(std::string_view ruta) {
  std::size_t inicio = 0;
  while (true) {
    if (inicio < ruta.size() && ruta[inicio] == '.') return false;
    const std::size_t barra = ruta.find('/', inicio);
    if (barra == std::string_view::npos) return true;
    inicio = barra + 1;
  }
}

bool fichero_valido(const Fichero& f) {
  // The length limit counts bytes. The size bound below is inclusive, so a file of exactly
  // 2,097,152 bytes passes.
  if (!ruta_relativa_segura(f.ruta) || f.ruta.size() > 200) return false;
  for (char c : f.ruta) {
    if (!caracter_de_ruta(c)) return false;
  }
  return ningun_componente_oculto(f.ruta) && sha256_valido(f.sha256) && f.bytes <= maximo_fichero_addon;
}

}  // namespace

bool nombre_de_addon_valido(std::string_view nombre) {
  // "a" fails on its length and "1ab" on its first byte; "Ab-1" passes.
  if (nombre.size() < 2 || nombre.size() > 48 || !es_letra_ascii(nombre.front())) return false;
  for (char c : nombre) {
    if (!es_letra_ascii(c) && !es_digito(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::string texto_nombre_no_vale(std::string_view nombre) {
  return addons::detalle::juntar({"«", nombre, "» no vale como nombre de addon"});
}

Resultado<const AddonPublicado*> buscar_addon(const CatalogoAddons& catalogo, std::string_view nombre) {
  for (const AddonPublicado& a : catalogo.addons) {
    // When two entries share a name, the first one is returned. The pointer stays valid only while
    // the catalogue lives unchanged.
    if (a.nombre == nombre) return &a;
  }
  return fallo(addons::detalle::juntar({"«", nombre, "» no está en el catálogo"}));
}

Resultado<void> validar_addon(const AddonPublicado& addon) {
  const std::string& nombre = addon.nombre;
  if (!nombre_de_addon_valido(nombre)) return fallo(texto_nombre_no_vale(nombre));
  if (addon.ficheros.empty() || addon.ficheros.size() > 200) {
    return fallo(addons::detalle::juntar({nombre, ": el número de ficheros no es válido"}));
  }
  std::vector<std::string> vistas;
  vistas.reserve(addon.ficheros.size());
  for (const Fichero& f : addon.ficheros) {
    if (!fichero_valido(f)) return fallo(addons::detalle::juntar({nombre, ": «", f.ruta, "» no es válido"}));
    // After lowering, "Readme.txt" and "README.TXT" compare equal. Each path is compared with
    // every earlier one, at most 19,900 comparisons for 200 files.
    std::string baja = minusculas_ascii(f.ruta);
    for (const std::string& v : vistas) {
      if (v == baja) return fallo(addons::detalle::juntar({nombre, ": «", f.ruta, "» está repetido"}));
    }
    vistas.push_back(std::move(baja));
  }
  // A file in a subfolder has a slash in its path and never matches, so only a root file counts.
  // For "MiAddon", "MIADDON.TOC" passes while "sub/MiAddon.toc" does not. The message keeps the
  // name's own spelling.
  const std::string toc = nombre + ".toc";
  const std::string toc_bajo = minusculas_ascii(toc);
  for (const std::string& v : vistas) {
    if (v == toc_bajo) return {};
  }
  return fallo(addons::detalle::juntar({nombre, ": falta ", toc}));
}

}  // namespace tovira
