// src/addons: the add-on manager of "World of Selmora". It uses src/comun,
// src/url, src/documentos, src/plataforma and src/red.
//
// The records of the add-on manager and the two pure rules that guard every
// use of add-on data: the add-on name rule and the check of one published
// add-on. A name or an entry that fails them is never used to build a path,
// to download a file or to write the registry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "comun/resultado.h"
#include "documentos/json_lector.h"
#include "documentos/registros.h"

namespace tovira {

// One published add-on.
struct AddonPublicado {
  std::string nombre;  // names the add-on's folder, its registry entry and "<nombre>.toc"
  std::string titulo;
  std::string resumen;  // optional
  std::string autor;    // optional
  std::string version;
  std::uint32_t interfaz = 0;    // optional
  std::string actualizado;       // optional
  std::uint64_t descargas = 0;   // optional
  std::uint64_t bytes = 0;       // optional; never compared with `ficheros`
  std::string ficha;             // optional
  std::vector<Fichero> ficheros;  // `ruta` relative to the add-on's folder
  bool operator==(const AddonPublicado&) const = default;
};

// The add-on catalogue document (also the answer for one add-on).
struct CatalogoAddons {
  std::string formato;
  std::uint32_t interfaz = 0;  // optional; not used
  std::string objetos;         // reference, relative to the add-on address, of the file store
  std::vector<AddonPublicado> addons;
  bool operator==(const CatalogoAddons&) const = default;
};

// One entry of the launcher's registry: what it placed for one add-on.
struct Puesto {
  std::string version;
  std::vector<Fichero> ficheros;
  bool operator==(const Puesto&) const = default;
};

// The launcher's registry (Lanzador/addons.json), keyed by add-on name.
struct Registro {
  std::map<std::string, Puesto> addons;
  bool operator==(const Registro&) const = default;
};

// One add-on found in the AddOns folder; written to the page (its members in
// this order), never read.
struct AddonInstalado {
  std::string nombre;
  std::string titulo;
  std::string version;
  std::string notas;
  bool del_lanzador = false;
  bool operator==(const AddonInstalado&) const = default;
};

const esquema::Estructura& esquema_de(const AddonPublicado*);
const esquema::Estructura& esquema_de(const CatalogoAddons*);
const esquema::Estructura& esquema_de(const Puesto*);
const esquema::Estructura& esquema_de(const Registro*);
const esquema::Estructura& esquema_de(const AddonInstalado*);

// The add-on name rule: 2 to 48 bytes, the first an ASCII letter, every byte
// an ASCII letter or digit, "-", "." or "_".
[[nodiscard]] bool nombre_de_addon_valido(std::string_view nombre);

// Nothing when `addon` may be installed, else the text of the first failed
// test:
//  - "«{nombre}» no vale como nombre de addon";
//  - "{nombre}: el número de ficheros no es válido" (outside 1..200);
//  - "{nombre}: «{ruta}» no es válido" (unsafe path, over 200 bytes, a byte
//    outside letters, digits and " _.()+-/", a component starting with ".",
//    a digest that is not 64 lowercase hexadecimal characters, more than
//    2,097,152 bytes);
//  - "{nombre}: «{ruta}» está repetido" (equal to an earlier path without
//    regard to ASCII letter case);
//  - "{nombre}: falta {nombre}.toc" (no root file of that name, any case).
Resultado<void> validar_addon(const AddonPublicado& addon);

// "«{nombre}» no vale como nombre de addon": a name the rule refuses.
std::string texto_nombre_no_vale(std::string_view nombre);
// The first add-on of `catalogo` whose name equals `nombre` byte for byte.
// Fails with "«{nombre}» no está en el catálogo".
Resultado<const AddonPublicado*> buscar_addon(const CatalogoAddons& catalogo, std::string_view nombre);

// The folder of the documents tree that holds the add-ons, one folder each.
inline constexpr std::string_view carpeta_de_addons = "AddOns";

// The largest file an add-on may hold, and the largest body a download takes.
inline constexpr std::uint64_t maximo_fichero_addon = 2'097'152;

}  // namespace tovira
