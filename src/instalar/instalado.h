// The games root and the record of a game's installed version.
//
// Layout of a game folder <raiz>/<id>: version folders "v<codigo>", their
// work folders "v<codigo>.parcial" (`sufijo_de_trabajo`; kept across failures
// so the next attempt resumes), "instalado.json" (`fichero_instalado`: one
// Instalado) and "instalado.json.nuevo" (the record being written, never
// read). Downloads in progress lie in a staging folder of the work or version
// folder (see `carpeta_de_parciales`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "comun/fichero.h"
#include "comun/resultado.h"
#include "documentos/registros.h"

namespace tovira {

// The record of the installed version in a game folder.
inline constexpr std::string_view fichero_instalado = "instalado.json";

// What a version folder's name gets for the name of its work folder.
inline constexpr std::string_view sufijo_de_trabajo = ".parcial";

// TOVIRA_RAIZ taken as written when it is set and valid text (nothing
// appended, nothing checked or created; a relative path stays relative);
// otherwise the local data folder joined with "Tovira Games" and "Juegos".
// Fails only with the known-folder lookup's own text.
Resultado<std::filesystem::path> raiz_de_juegos();

// The game's installed record, or nothing whatever is wrong: a missing or
// unreadable file, one that is not a regular file (a FIFO or a device is
// never waited on) or is larger than any record of an accepted index, text that is not UTF-8 or does not read as an Instalado, a
// `carpeta` that is not a safe relative path, an index that fails its checks,
// or an executable that is not an existing regular file (links followed).
[[nodiscard]] std::optional<Instalado> leer_instalado(const std::filesystem::path& raiz, std::string_view id);

// The stored form of `registro`, exactly the bytes of
// `escribir_bonito(registro)`, handed to `salida` in pieces as it is made:
// the head, then each file's entry, then the end. No piece holds more than
// one entry, so a record of any length is written without its whole text
// or its JSON tree in memory.
void escribir_instalado(const Instalado& registro, const std::function<void(std::string_view)>& salida);

// Writes `registro` as the record of the open game folder `juego` (named
// `ruta` in texts), piece by piece through the file layer: to
// "instalado.json.nuevo" (whatever stood there goes first), flushed to the
// disk, renamed over "instalado.json", and the folder flushed, so a reader
// (or a crash at any instant) only ever finds a whole record, the old one
// or the new. Texts: `texto_no_se_puede_escribir({ruta}/instalado.json.nuevo,
// {})` (the old record is untouched then);
// `texto_no_se_puede("guardar", fichero_instalado, {})` (the rename or the
// folder's flush).
[[nodiscard]] Resultado<void> guardar_instalado(int juego, const std::filesystem::path& ruta, const Instalado& registro);

// What start-up, `estado_juego`, `jugar` and the folder commands use of the
// installed record: its head, without the list of files.
struct ResumenInstalado {
  std::uint64_t codigo = 0;
  std::string carpeta;
  std::string contenido;   // the index's, "" when it has none
  std::string ejecutable;  // the index's
  bool operator==(const ResumenInstalado&) const = default;
};

// The head of what `leer_instalado` reads, from the record's head alone, so
// its cost does not grow with the game's files: nothing when the file is
// missing, unreadable or not a regular file, begins with a byte-order mark,
// or its head is not UTF-8 or not an Instalado's (a member missing, repeated,
// unknown or of another type), when the index's format tag is not the
// index's, `carpeta` or the executable is not a safe relative path, or the
// executable is not an existing regular file (links followed). The list of
// files and whatever follows it are not read: their full check is where the
// files are used (install, repair, the size of an update), through
// `leer_instalado`. A record whose members come in another order than the
// launcher writes them is read whole.
[[nodiscard]] std::optional<ResumenInstalado> leer_resumen_instalado(const std::filesystem::path& raiz, std::string_view id);

// The head of a record read whole.
ResumenInstalado resumen_de(const Instalado& instalado);

// The texts of a game that is not there: "no hay ningún juego «{id}»" (no
// game has the id `id`) and "el juego no está instalado" (no usable record).
std::string texto_no_hay_juego(std::string_view id);
std::string texto_no_instalado();

// The text of an install, repair or download that stops because its cancel
// flag is set: "cancelado".
std::string texto_cancelado();

// The text of a removal that fails, with the usual cause said: "no se puede
// {verbo} {que}: {causa} (¿está el juego abierto?)".
std::string texto_juego_abierto(std::string_view verbo, std::string_view que, std::string_view causa);

// The text of a command that would change what another command is changing:
// "ya se está instalando algo".
std::string texto_ya_instalando();

// One game held against every other command that changes it (install,
// repair, uninstall, the completion of a cut switch, the removal of old
// builds), in this process or another, of this account or another that
// shares the games root: an exclusive advisory lock on the game's lock file
// "<raiz>/.<id>.cerrojo", a file of the program's own beside the game folder
// (an uninstall removes the folder, never the lock file, so nobody can
// lock a second file meanwhile). Held until the object goes; the system
// lets it go when the process ends, however it ends. Commands that only read
// or start the game (`estado_juego`, `jugar`) do not take it.
class [[nodiscard]] CerrojoDeJuego {
 public:
  CerrojoDeJuego() = default;  // holds nothing
  bool retiene() const { return fd_.get() >= 0; }

 private:
  friend Resultado<CerrojoDeJuego> tomar_juego(const std::filesystem::path&, std::string_view, SiFalta);
  explicit CerrojoDeJuego(Descriptor fd) : fd_(std::move(fd)) {}
  Descriptor fd_;
};

// Takes the hold of the game `id` under `raiz` without waiting. With
// SiFalta::crear a missing games root is made first (an install); with
// SiFalta::fallar a missing root gives a hold of nothing, as there is no game
// to change (a repair, an uninstall). So does a root where the lock file
// cannot be had (not writable, read-only, not a folder): no launcher can
// hold the game there, and the command meets the refusal in its own step.
// Fails with `texto_no_hay_juego` (an id that breaks the game id rule;
// nothing made), or with "ya se está instalando algo" while another command
// holds the game, followed by " (otro lanzador, proceso {pid})" when the
// holder is another process that the system names.
Resultado<CerrojoDeJuego> tomar_juego(const std::filesystem::path& raiz, std::string_view id, SiFalta raiz_si_falta);

}  // namespace tovira
