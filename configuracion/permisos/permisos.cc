/*
 * Builds the fixed grant by expanding the core manifest's default set into command keys, and
 * decides each page call against the deny list and the grant. Both the grant and the lookup in
 * admitir_orden use keys spelled by clave_de_orden, so they must agree on that spelling. Admission
 * checks denials first, then keeps every granted entry whose origin context and label patterns
 * match.
 */
#include "permisos/permisos.h"

#include <set>

namespace tovira::permisos {

namespace {

constexpr std::string_view prefijo_de_servicio = "plugin:";
constexpr std::string_view prefijo_de_nucleo = "core:";
constexpr std::string_view sufijo_por_defecto = ":default";

bool contexto_coincide(const ContextoDeEntrada& contexto, const Llamada& llamada) {
  // The origins must agree. A local entry needs no address, while a remote entry without an
  // address pattern never matches.
  if (contexto.origen != llamada.origen) return false;
  if (contexto.origen == Origen::local) return true;
  return contexto.direccion && coincide(*contexto.direccion, llamada.direccion);
}

bool alguno_coincide(const std::vector<Patron>& patrones, std::string_view etiqueta) {
  for (const Patron& p : patrones) {
    if (coincide(p, etiqueta)) return true;
  }
  return false;
}

// Adds the keys of every command that the named set ("core:app:default")
// allows. A member that names no manifest adds nothing.
void anadir_claves_de_conjunto(const Catalogo& catalogo, std::string_view conjunto, std::set<std::string>& claves) {
  // Only names ending in ":default" are expanded: "core:app:default" gives the manifest
  // "core:app".
  if (!conjunto.ends_with(sufijo_por_defecto)) return;
  const std::string nombre(conjunto.substr(0, conjunto.size() - sufijo_por_defecto.size()));
  const auto manifiesto = catalogo.find(nombre);
  if (manifiesto == catalogo.end()) return;
  for (const std::string& miembro : manifiesto->second.por_defecto.miembros) {
    const auto permiso = manifiesto->second.permisos.find(miembro);
    // Members that are absent from the manifest's permission map are skipped. Only the allowed
    // commands count; denied ones are never added here.
    if (permiso == manifiesto->second.permisos.end()) continue;
    for (const std::string& orden : permiso->second.ordenes_permitidas) {
      claves.insert(clave_de_orden(nombre, orden));
    }
  }
}

}  // namespace

std::string clave_de_orden(std::string_view manifiesto, std::string_view orden) {
  // ("core:app", "exit") gives "plugin:app|exit"; a name without "core:", such as "updater", keeps
  // its whole name.
  if (manifiesto.starts_with(prefijo_de_nucleo)) manifiesto.remove_prefix(prefijo_de_nucleo.size());
  std::string clave(prefijo_de_servicio);
  clave.append(manifiesto).append("|").append(orden);
  return clave;
}

Concesion conceder(const Catalogo& catalogo, std::string_view ventana) {
  // The set drops a key that two member sets both allow, so each key gets exactly one entry.
  std::set<std::string> claves;
  // Without a "core" manifest the grant is empty.
  if (const auto core = catalogo.find("core"); core != catalogo.end()) {
    for (const std::string& conjunto : core->second.por_defecto.miembros) {
      anadir_claves_de_conjunto(catalogo, conjunto, claves);
    }
  }
  Concesion concesion;
  for (const std::string& clave : claves) {
    EntradaConcedida entrada;
    entrada.contexto.origen = Origen::local;
    entrada.ventanas.push_back(compilar_patron(ventana));
    concesion.emplace(clave, std::vector<EntradaConcedida>{std::move(entrada)});
  }
  return concesion;
}

Permisos crear_permisos() {
  Permisos permisos;
  permisos.catalogo = crear_catalogo();
  permisos.concedidas = conceder(permisos.catalogo, ventana_principal);
  return permisos;
}

Resultado<Admision> admitir_orden(const Permisos& permisos, const Llamada& llamada) {
  // Only local content with the flag off skips the checks. A name without "plugin:" from remote
  // content falls through and is refused unless granted under that exact name.
  if (!llamada.orden.starts_with(prefijo_de_servicio) && llamada.origen == Origen::local &&
      permisos.manifiesto_propio == ManifiestoPropio::no) {
    return Admision{Destino::despachador, {}};
  }
  const std::string orden(llamada.orden);
  if (const auto negada = permisos.denegadas.find(orden); negada != permisos.denegadas.end()) {
    for (const EntradaConcedida& entrada : negada->second) {
      // A matching denial refuses the call whatever the window or web-view labels are.
      if (contexto_coincide(entrada.contexto, llamada)) return fallo(texto_no_permitida(llamada.orden));
    }
  }
  const auto concedida = permisos.concedidas.find(orden);
  if (concedida == permisos.concedidas.end()) return fallo(texto_no_permitida(llamada.orden));
  Admision admision{Destino::servicio, {}};
  for (const EntradaConcedida& entrada : concedida->second) {
    if (!contexto_coincide(entrada.contexto, llamada)) continue;
    // A match in either label list is enough; an entry whose two lists are empty never matches.
    // The pointers stay valid only as long as permisos lives.
    if (alguno_coincide(entrada.webviews, llamada.webview) || alguno_coincide(entrada.ventanas, llamada.ventana)) {
      admision.entradas.push_back(&entrada);
    }
  }
  if (admision.entradas.empty()) return fallo(texto_no_permitida(llamada.orden));
  return admision;
}

std::string texto_no_permitida(std::string_view orden) {
  std::string texto("Command ");
  texto.append(orden).append(" not allowed by ACL");
  return texto;
}

std::string texto_no_servida(std::string_view orden) {
  std::string texto("la orden ");
  texto.append(orden).append(" no está disponible en esta ventana");
  return texto;
}

Origen origen_de(std::string_view direccion, std::string_view origen_propio) {
  // An empty own origin makes every address remote.
  if (origen_propio.empty() || !direccion.starts_with(origen_propio)) return Origen::remoto;
  const std::string_view resto = direccion.substr(origen_propio.size());
  if (resto.empty() || resto.front() == '/' || resto.front() == '?' || resto.front() == '#') return Origen::local;
  return Origen::remoto;
}

}  // namespace tovira::permisos
