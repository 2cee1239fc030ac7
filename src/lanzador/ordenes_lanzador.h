// The launcher's self-update commands. Neither takes an argument, the
// one-operation guard or the cancel flag, nor uses Estado; both make their
// updater from the settings registered at start-up (actualizar::registrar).
#pragma once

#include <optional>
#include <string>

#include "comun/resultado.h"
#include "documentos/json_escritor.h"
#include "lanzador/despachador.h"

namespace tovira {

// The answer of `lanzador`, written with escribir_compacto (nulls for absent
// members).
struct VersionLanzador {
  std::string version;               // the running version ("0.1.3")
  std::optional<std::string> nueva;  // the newer version's text, if any
  std::optional<std::string> notas;  // its release notes, if it has any
};

const esquema::Estructura& esquema_de(const VersionLanzador*);

// `lanzador`: the running version and the newer one the update document
// announces. Never fails: any failure of the updater (not registered, no
// network, a bad document) reads as no newer version.
Resultado<std::string> orden_lanzador(Mando& m);

// `actualizar_lanzador`: "null" when no newer version is published; else
// downloads, checks and installs it and restarts the program, and does not
// return. Fails with the updater's text (actualizar/actualizador.h), or with
// the restart's when the program cannot be started again (the new program
// file is then already in place for the next start).
Resultado<std::string> orden_actualizar_lanzador(Mando& m);

}  // namespace tovira
