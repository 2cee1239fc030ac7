// src/actualizar: the launcher's self-update. It uses src/comun, src/url,
// src/plataforma, src/red, nlohmann JSON and libsodium.
//
// The launcher's updater: finds a newer launcher in the update document,
// downloads its package, checks the package's minisign signature with the
// configured key, installs it and restarts the program. It makes its own HTTP
// requests, with a client of its own.
//
// The update document is one JSON object (other keys are ignored):
//   {
//     "version": "0.2.0",                 // or "name"; a semantic version,
//                                         // a leading "v" allowed
//     "notes": "Novedades...",            // optional text
//     "pub_date": "2026-12-01T10:00:00Z", // optional text, kept as it is
//     "platforms": {                      // optional when "url" and
//       "linux-x86_64": {                 // "signature" are at the top level
//         "url": "https://.../tovira",    // absolute, or relative to the
//                                         // document's address
//         "signature": "..."              // the minisign signature file,
//       },                                // as base64 of its lines (as the
//       "linux": { ... }                  // key is kept) or as its text
//     }
//   }
// This machine's entry is "{platform}-{processor}" ("linux-x86_64",
// "linux-aarch64"), else "{platform}" alone (the platform layer's name).
//
// On Linux the package is the new program file itself: it is written beside
// the running program under a temporary name, flushed to disk, given the old
// file's permissions and renamed over the running program in one step, so a crash at
// any moment leaves either the old or the new program, never a mix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "actualizar/minisign.h"
#include "actualizar/reglas_de_version.h"
#include "comun/resultado.h"
#include "red/cliente_http.h"
#include "url/url.h"

namespace tovira::actualizar {

// The running launcher's version, as the build names it ("0.1.3"):
// `version_del_producto` of comun/version_producto.h.
std::string_view version_en_marcha();

// The largest update document and package the updater accepts.
inline constexpr std::size_t maximo_documento = 1 << 20;
inline constexpr std::size_t maximo_paquete = std::size_t{512} << 20;

// Replaces the running program by the one at `programa` with `argumentos`
// (argv, the first one included). Does not return when it succeeds; gives
// the failure's text otherwise. Tests inject one that records its call and
// returns "".
using Reinicio = std::function<std::string(const std::filesystem::path& programa,
                                           const std::vector<std::string>& argumentos)>;

// The product's restart: marks every descriptor above standard error
// close-on-exec (the new program must find the single-instance lock free),
// then execv. Fails with "no se puede reiniciar {programa}: {causa}".
std::string reiniciar_programa(const std::filesystem::path& programa, const std::vector<std::string>& argumentos);

struct Ajustes {
  // Update document addresses, tried in order until one answers.
  std::vector<url::Url> direcciones;
  // The base64 of the minisign public-key file.
  std::string clave_publica;
  // The running version the document is compared with.
  std::string version = std::string(version_en_marcha());
  // The program file to replace; empty: the running program
  // (`plataforma::programa_en_marcha`).
  std::filesystem::path programa;
  // The restart after an install; empty: reiniciar_programa.
  Reinicio reinicio;
  OpcionesCliente opciones_cliente;
};

// Reads the updater's settings from the configuration's "updater" object
// ("endpoints": array of address texts, "pubkey": text; other members are
// ignored). Fails with "ajustes del actualizador no válidos: {causa}".
Resultado<Ajustes> ajustes_de_configuracion(const nlohmann::ordered_json& updater);

// A newer launcher, as the document announces it.
struct Actualizacion {
  std::string version;  // as the document writes it
  std::optional<std::string> notas;
  std::optional<std::string> fecha;
  url::Url paquete;
  std::string firma;  // the text of the signature file
};

// Called with each piece's length and the length the server announced (if
// any), and once when the whole package has arrived.
using AlRecibir = std::function<void(std::size_t trozo, std::optional<std::uint64_t> total)>;
using AlTerminar = std::function<void()>;

class Actualizador {
 public:
  // Checks the settings and makes the updater's HTTP client. Fails with
  // "el actualizador no tiene dirección", the key's text
  // ("la clave pública no es una clave minisign"), "versión no válida: «{}»"
  // for the running version, or the client's "cliente http: {}".
  static Resultado<Actualizador> crear(Ajustes ajustes);

  // Fetches the update document (first address that answers) and gives the
  // update when its version is newer than the running one, else nothing.
  // Fails with the document fetch's texts (`texto_de_documento` of
  // red/bajar_json.h: "sin conexión con {host}: {causa}", "{ruta} contesta
  // {estado}", "{ruta} no es lo esperado: {causa}", a body longer than
  // `maximo_documento` being "pasa de 1 MB"), the last address's when none
  // answers, "el documento de actualización no es válido: {causa}" or
  // "no hay paquete para {plataforma} en el documento de actualización".
  Resultado<std::optional<Actualizacion>> comprobar() const;

  // Downloads the whole package, checks its signature and installs it (see
  // the top of this file). Fails with the document fetch's texts
  // (`texto_de_documento` of red/bajar_json.h: "sin conexión con {}: {}",
  // "{} contesta {}", "{} no es lo esperado: {}") but for a package longer
  // than `maximo_paquete` (or announced so), "el paquete pasa de {n} bytes";
  // then the signature's (minisign.h), or
  // "no se puede instalar {ruta}: {causa}"; on any failure the running
  // program is left as it was. Does not restart.
  Resultado<std::filesystem::path> descargar_e_instalar(const Actualizacion& actualizacion,
                                                        const AlRecibir& al_recibir,
                                                        const AlTerminar& al_terminar) const;

  // Restarts the program at `programa` with the running program's own
  // arguments, through the configured restart. Gives its failure text.
  std::string reiniciar(const std::filesystem::path& programa) const;

  const Ajustes& ajustes() const { return ajustes_; }

 private:
  Actualizador(Ajustes ajustes, ClavePublica clave, VersionSemantica version, Cliente cliente);
  Ajustes ajustes_;
  ClavePublica clave_;
  VersionSemantica version_;
  Cliente cliente_;
};

// Installs `paquete` as the program file `programa` (empty: the running
// program): a temporary file ".{name}.nuevo-XXXXXX" beside it, created
// exclusively and locked while it is written, fsync, the old file's
// permission bits (0755 when there is no old file), rename over it, fsync of
// the folder. Fails with "no se puede instalar {programa}: {causa}"; the
// temporary file stays only when the process is killed before the rename.
Resultado<std::filesystem::path> instalar_programa(const std::filesystem::path& programa, std::string_view paquete);

// Removes what an install killed before its rename left beside `programa`
// (empty: the running program): regular files named exactly
// ".{name}.nuevo-" and six letters or digits, that no install holds locked.
// Links, folders and every other name stay; nothing is followed. Best effort,
// silent.
void quitar_temporales_viejos(const std::filesystem::path& programa = {});

// The facility as start-up registers it: the settings every command's
// updater is made from. Thread safe; a later call replaces the settings.
void registrar(Ajustes ajustes);
// Makes an updater from the registered settings (Actualizador::crear).
// Fails with "el actualizador no está registrado" before any registration.
Resultado<Actualizador> crear_registrado();

}  // namespace tovira::actualizar
