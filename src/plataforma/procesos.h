// Starting other programs: the game, and the desktop's opener for folders and
// web addresses. A started program is never waited for by the caller and is
// never left behind as a zombie: a small thread reaps it when it ends.
//
// Unlike a system that locks the files of a running program, whoever runs
// it, this one lets them be deleted or replaced under it, also by another
// user who may write the folder. So the commands that remove or change a
// game's files ask the system first (`carpeta_en_uso`) and hold the folder
// while they work: a hold fails while some program runs from inside it,
// whoever started it and whichever user runs it, and while it is held
// nothing is started from inside it. No list of started games is kept: the
// system knows them better (a game that starts its real process and exits,
// a launcher started again).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comun/fichero/carpetas.h"
#include "comun/fichero/descriptor.h"
#include "comun/resultado.h"

namespace tovira::plataforma {

// Starts `programa` with `argumentos` (each one argument, in order) and
// `carpeta` as its working folder, inheriting the environment and the
// standard handles but no other descriptor, with every signal at its default
// and none blocked. A relative `programa` is taken from the caller's working
// folder, not from `carpeta`. Fails with the system's text of the start
// failure ("No such file or directory", "Permission denied", ...), or with
// that of EBUSY ("Device or resource busy") when `carpeta` is a held folder,
// inside one or above one (`ReservaDeCarpeta`); nothing is started then.
Resultado<void> iniciar_programa(const std::filesystem::path& programa, const std::vector<std::string>& argumentos,
                                 const std::filesystem::path& carpeta);

// Why a folder counts as in use: what a running program uses at or below
// it, as the system names it (a thread's working folder, the executable, a
// file it has mapped or open, at its old path when it was deleted since; a
// path its command line names; an executable of the folder that some
// process runs), or the folder itself when the system could not be asked.
struct CarpetaEnUso {
  std::filesystem::path ruta;
  // "Device or resource busy" (EBUSY), or "no se sabe qué programas están en
  // marcha: {causa}" when the process table cannot be read (then the folder
  // counts as in use: nothing is deleted on a guess).
  std::string causa;
  // The process found, where the sign was one of its own (not the kernel's
  // answer for a busy program, which names nobody), and its program's name
  // as the system shortens it.
  pid_t pid = 0;
  std::string programa;
};

// What holds the folder, for a refusal's text: " (en uso por «{programa}»,
// proceso {pid})", or empty when no process is known.
std::string quien_la_usa(const CarpetaEnUso& en_uso);

// The first thing found that a process other than this one, of any user,
// uses at or below `carpeta`. A folder is told by device and inode as the
// system tells folders apart, so the same folder reached by another path (a
// bind mount, a link) is the same; what was deleted while in use counts at
// its old path. On Linux, from /proc:
// - every thread of a process that this user may read (its own, not made
//   non-dumpable; root reads all): each thread's working folder, the
//   executable, the maps and every table of open files (a folder open
//   itself included), so a process whose main thread has ended while others
//   run on still counts; its paths are reached from where it stands, through
//   the system's view of its root and mounts when those are not this
//   process's (a sandbox that mounts the build elsewhere);
// - a process whose entries the system keeps from this user (another
//   user's; one that made itself non-dumpable, as anti-cheat and set-id
//   helpers do): a path that its command line names, as the program or an
//   argument (alone or after "="), that lies at or below `carpeta`;
// - then, only when some process could not be read (or did not say where it
//   stands), or the process table may leave some out (/proc mounted with
//   "hidepid" or "subset=pid", a PID namespace inside another): a program below `carpeta` (links not followed; a file with an
//   execute bit, or, on a file system without them, one that starts as an
//   ELF image or with "#!") that the kernel refuses to open for writing
//   because some process executes it (ETXTBSY), unless a process read above
//   runs that same file from elsewhere (a build that shares it by a link).
//   The file is opened without truncation and closed unwritten: nothing of
//   it changes. Nothing is opened for writing when every process was read.
// A process that only cannot be read, and shows none of these signs, is no
// sign. Nothing when nothing is found. The answer is given while no start of
// this process runs (`iniciar_programa`). It must be looked at, as must a
// hold's (`ReservaDeCarpeta::tomar`): a caller that drops one would delete a
// running game's files, so the build stops there.
[[nodiscard]] std::optional<CarpetaEnUso> carpeta_en_uso(const std::filesystem::path& carpeta);

// A hold on a folder, taken by a command that is about to delete or replace
// what is inside it (a game folder, a version folder), and released when the
// object goes. While it holds a folder, `iniciar_programa` refuses every
// working folder that is that folder, inside it or above it.
class ReservaDeCarpeta {
 public:
  ReservaDeCarpeta() = default;  // holds nothing
  ReservaDeCarpeta(const ReservaDeCarpeta&) = delete;
  ReservaDeCarpeta& operator=(const ReservaDeCarpeta&) = delete;
  ~ReservaDeCarpeta() { soltar(); }

  // Holds `carpeta` (letting go of what this object held before), or holds
  // nothing and gives what `carpeta_en_uso` found there. The check and the
  // hold are one step against `iniciar_programa`, so no start of this
  // process can slip in between. Several holds may overlap.
  [[nodiscard]] std::optional<CarpetaEnUso> tomar(const std::filesystem::path& carpeta);
  void soltar() noexcept;

 private:
  std::uint64_t numero_ = 0;  // 0: holds nothing
};

// The desktop's opener ("xdg-open" here, found through PATH), given exactly
// one argument: a folder or a web address. Never run through a shell; the
// same inheritance as `iniciar_programa`, in the caller's working folder.
// What it opens is not a game: no hold stops it. Fails with the system's text
// of the start failure.
Resultado<void> abrir_con_explorador(const std::string& que);

// The running program's own file, as an absolute path with links resolved.
// After that file was deleted or replaced under it, the path it had. Fails
// with "no se encuentra el programa en marcha: {causa}".
Resultado<std::filesystem::path> programa_en_marcha();

// The running program's own arguments as it was started, argv[0] included;
// empty when they cannot be read.
std::vector<std::string> argumentos_en_marcha();

// Marks every descriptor above the standard handles close-on-exec, so that a
// program this one becomes (`execv`) inherits none of them: not one opened
// without O_CLOEXEC, not the single-instance lock.
void cerrar_descriptores_al_ejecutar();

// Who holds a lock (flock, or a lock on a range) on the file open as `fd`,
// as the system's table of locks tells every user: the process and its
// program's name ("tovira", as the system shortens it). Nothing when no lock
// is held there or the table does not name the holder (an open file
// description lock, a process of another namespace).
struct DuenoDeCerrojo {
  pid_t pid = 0;
  std::string programa;
};
[[nodiscard]] std::optional<DuenoDeCerrojo> dueno_de_cerrojo(int fd);

// The text of a command refused because another one is changing what it
// would change: "ya se está instalando algo", followed by " (otro lanzador,
// proceso {pid})" when `cerrojo` (an open lock file, or -1) is held by
// another process that the system's table of locks names.
std::string texto_ocupado(int cerrojo = -1);

// Takes, without waiting, the lock file `nombre` of the folder `carpeta`
// (made first, and what is missing above it, with SiFalta::crear) that the
// launchers of every account share (see `tomar_cerrojo_en`). Gives its
// descriptor, or none where the lock file cannot be had (a folder missing,
// not writable, on a read-only disk): no launcher can hold it there either.
// Fails with `texto_ocupado` naming the holder while another holds it.
[[nodiscard]] Resultado<Descriptor> tomar_cerrojo_compartido(const std::filesystem::path& carpeta, const char* nombre,
                                                            SiFalta si_falta);

}  // namespace tovira::plataforma
