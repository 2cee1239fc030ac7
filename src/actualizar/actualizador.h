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
// Only this machine's entry counts: "{platform}-{processor}"
// ("linux-x86_64", "linux-aarch64"), else "{platform}" alone (the platform
// layer's name). A document without "platforms" carries no package for this
// platform (its top-level "url" and "signature" are another system's).
//
// What is installed is bound to what was signed. On Linux the package is
// the new program file itself; it must come over https, and it is streamed
// to a temporary file beside the running program (made before the first
// byte is fetched, so a folder the player cannot write fails at once), up to
// `maximo_paquete` bytes. From that file: the signature is checked; then the
// bytes must be a program for this machine (actualizar/paquete.h) whose own
// version note names exactly the version the document announces, and that
// version must be newer than the running one; anything else is refused with
// both versions named. Only then is the file flushed, given the old file's
// permissions and renamed over the running program in one step, so a crash at
// any moment leaves either the old or the new program, never a mix. The old
// program keeps a second name ".{name}.anterior" until the new one has
// started (start-up removes it); a restart that fails puts it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "actualizar/minisign.h"
#include "actualizar/paquete.h"
#include "actualizar/reglas_de_version.h"
#include "comun/fichero.h"
#include "comun/resultado.h"
#include "red/cliente_http.h"
#include "url/url.h"

namespace tovira::actualizar {

// The largest update document and package the updater accepts: a launcher
// program is a few MiB.
inline constexpr std::size_t maximo_documento = 1 << 20;
inline constexpr std::size_t maximo_paquete = std::size_t{64} << 20;

// The environment variable through which a restart after an update tells the
// new program which version it was installed as.
inline constexpr const char* variable_de_reinicio = "TOVIRA_ACTUALIZADO_A";

// Takes the restart's note out of this process's environment (so that no
// game inherits it) and keeps it for `crear_registrado`. Call first in main,
// before any thread starts.
void recordar_reinicio();

// Replaces the running program by the one at `programa` with `argumentos`
// (argv, the first one included). Does not return when it succeeds; gives
// the failure's text otherwise. Tests inject one that records its call and
// returns "".
using Reinicio = std::function<std::string(const std::filesystem::path& programa,
                                           const std::vector<std::string>& argumentos)>;

// The product's restart: marks every descriptor above standard error
// close-on-exec (the new program must find the single-instance lock free),
// then execve with this environment plus `variable_de_reinicio` set to
// `version` (when not empty). Fails with "no se puede reiniciar {programa}:
// {causa}".
[[nodiscard]] std::string reiniciar_programa(const std::filesystem::path& programa,
                                             const std::vector<std::string>& argumentos, std::string_view version = {});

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
  // The longest package taken.
  std::size_t maximo_paquete = actualizar::maximo_paquete;
  // The version this program was just installed as by an update (the
  // restart's note), empty otherwise: offered again, it is not installed
  // again.
  std::string recien_instalada;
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

// A program file put in place by an install.
struct Instalado {
  std::filesystem::path programa;
  // The old program's second name; empty when none could be kept.
  std::filesystem::path anterior;
  // The version the new program says it is.
  std::string version;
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
  // update when its version is newer than the running one, else nothing
  // (what was signed is looked at only by the download).
  // Fails with the document fetch's texts (`texto_de_documento` of
  // red/bajar_json.h: "sin conexión con {host}: {causa}", "{ruta} contesta
  // {estado}", "{ruta} no es lo esperado: {causa}", a body longer than
  // `maximo_documento` being "pasa de 1 MB"), the last address's when none
  // answers, "el documento de actualización no es válido: {causa}" or
  // "no hay paquete para {plataforma} en el documento de actualización".
  Resultado<std::optional<Actualizacion>> comprobar() const;

  // Downloads the whole package, checks its signature and what it is, and
  // installs it (see the top of this file). Fails, before any byte is
  // fetched, with "la versión {v} ya se instaló y se vuelve a ofrecer" (the
  // version this program was just installed as), "el documento de
  // actualización no es válido: «url» no es https: {address}" or "no se
  // puede instalar {ruta}: {causa}"; then with the document fetch's texts
  // (`texto_de_documento` of red/bajar_json.h: "sin conexión con {}: {}",
  // "{} contesta {}", "{} no es lo esperado: {}") but for a package longer
  // than the limit (or announced so), "el paquete pasa de {n} bytes"; then
  // the signature's (minisign.h), the package's (paquete.h), "el paquete es
  // la versión {x} y el documento anuncia la {y}", "el paquete es la versión
  // {x}, que no es más nueva que la {en marcha}", or "no se puede instalar
  // {ruta}: {causa}". On any failure the running program is left as it was
  // and nothing of the download stays. Does not restart.
  Resultado<Instalado> descargar_e_instalar(const Actualizacion& actualizacion, const AlRecibir& al_recibir,
                                            const AlTerminar& al_terminar) const;

  // Restarts the installed program with the running program's own
  // arguments, through the configured restart. Gives its failure text; the
  // old program is then back under its name when it could be kept, and the
  // text ends with " (sigue la versión anterior)".
  [[nodiscard]] std::string reiniciar(const Instalado& instalado) const;

  const Ajustes& ajustes() const { return ajustes_; }

 private:
  Actualizador(Ajustes ajustes, ClavePublica clave, VersionSemantica version, Cliente cliente);
  Ajustes ajustes_;
  ClavePublica clave_;
  VersionSemantica version_;
  Cliente cliente_;
};

// The bytes of a new program file, mapped for reading while it is checked.
class BytesDelPrograma {
 public:
  BytesDelPrograma() = default;
  BytesDelPrograma(BytesDelPrograma&& otro) noexcept;
  BytesDelPrograma& operator=(BytesDelPrograma&&) = delete;
  ~BytesDelPrograma();
  std::string_view texto() const { return {static_cast<const char*>(datos_), largo_}; }

 private:
  friend class ProgramaNuevo;
  void* datos_ = nullptr;
  std::size_t largo_ = 0;
};

// A new program file written beside the program it is to replace: a
// temporary file ".{name}.nuevo-XXXXXX", created exclusively and locked while
// it is written, removed when the object goes without being placed. Every
// failure is "no se puede instalar {programa}: {causa}".
class ProgramaNuevo {
 public:
  // For `programa` (empty: the running program).
  static Resultado<ProgramaNuevo> preparar(const std::filesystem::path& programa);
  ProgramaNuevo(ProgramaNuevo&& otro) noexcept;
  ProgramaNuevo& operator=(ProgramaNuevo&&) = delete;
  ~ProgramaNuevo();

  const std::filesystem::path& programa() const { return programa_; }
  Resultado<void> anadir(std::string_view trozo);
  // What was written so far.
  Resultado<BytesDelPrograma> leer() const;
  // fsync, the old file's permission bits (0755 when there is none), the old
  // program's second name, rename over it, fsync of the folder.
  Resultado<Instalado> colocar() &&;

 private:
  ProgramaNuevo() = default;
  Fallo no_se_puede(int error) const;

  std::filesystem::path programa_;
  std::filesystem::path carpeta_;
  Descriptor en_carpeta_;  // `carpeta_`, open: every step below names its entries through it
  std::filesystem::path temporal_;
  Descriptor fd_;
  mode_t modo_ = 0755;
  std::size_t largo_ = 0;
};

// Installs `paquete` as the program file `programa` (empty: the running
// program) through a `ProgramaNuevo`. Also fails with "no se puede instalar
// {programa}: el paquete está vacío"; the temporary file stays only when the
// process is killed before the rename.
Resultado<Instalado> instalar_programa(const std::filesystem::path& programa, std::string_view paquete);

// After a failed restart: puts the old program back under its name. Gives
// " (sigue la versión anterior)" when it did, "" otherwise.
[[nodiscard]] std::string volver_al_anterior(const Instalado& instalado);

// Removes what an install left beside `programa` (empty: the running
// program): regular files named exactly ".{name}.nuevo-" and six letters or
// digits that no install holds locked (killed before its rename), and the
// old program's second name ".{name}.anterior" (the program that runs has
// started). Links, folders and every other name stay; nothing is followed.
// Best effort, silent.
void quitar_temporales_viejos(const std::filesystem::path& programa = {});

// The facility as start-up registers it: the settings every command's
// updater is made from. Thread safe; a later call replaces the settings.
void registrar(Ajustes ajustes);
// Makes an updater from the registered settings (Actualizador::crear).
// Fails with "el actualizador no está registrado" before any registration.
Resultado<Actualizador> crear_registrado();

}  // namespace tovira::actualizar
