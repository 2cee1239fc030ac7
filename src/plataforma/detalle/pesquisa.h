// Whether a path that the system names belongs to one folder, told as the
// system tells folders apart: by device and inode. The same folder can be
// reached by more than one path (a bind mount of the games disk or of one
// of its folders, a second mount of it, the view of a process in another
// mount namespace), and the paths the system gives for a process are
// written from where it stands, so the text of a path alone does not say
// whose folder it is.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tovira::plataforma::detalle {

// A file or folder as the system knows it.
struct Identidad {
  dev_t dispositivo = 0;
  ino_t nodo = 0;
  bool operator==(const Identidad&) const = default;
};
struct HashDeIdentidad {
  std::size_t operator()(const Identidad& i) const noexcept {
    return std::hash<unsigned long long>()((static_cast<unsigned long long>(i.nodo) << 8) ^ i.dispositivo);
  }
};
using Identidades = std::unordered_set<Identidad, HashDeIdentidad>;

// Paths looked up by their text without making a string of each.
struct HashDeTexto {
  using is_transparent = void;
  std::size_t operator()(std::string_view texto) const noexcept { return std::hash<std::string_view>()(texto); }
};

// A folder as the system writes the paths it gives: absolute, links resolved
// as far as the path exists, no "." or "..". A path that cannot be resolved
// is taken in its absolute lexical form.
std::filesystem::path forma_comparable(const std::filesystem::path& carpeta);

// The paths the system gives for what a process uses end in this mark once
// the file or folder was deleted; it still counts at its old place.
std::string_view sin_marca_de_borrado(std::string_view usada);

// Reads the open file `fd` to its end, or to `tope` bytes, handing each
// whole line (without its end `fin`; the last may have none) to `mirar`
// until it gives something. The system's tables under /proc are read so.
template <class Mirar>
std::optional<std::string> por_lineas(int fd, char fin, std::size_t tope, Mirar&& mirar) {
  std::string pendiente;
  constexpr std::size_t largo = 65536;
  auto trozo = std::make_unique_for_overwrite<char[]>(largo);
  std::size_t leidos = 0;
  while (leidos < tope) {
    const ssize_t n = ::read(fd, trozo.get(), largo);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    leidos += static_cast<std::size_t>(n);
    pendiente.append(trozo.get(), static_cast<std::size_t>(n));
    std::size_t inicio = 0;
    for (auto f = pendiente.find(fin); f != std::string::npos; f = pendiente.find(fin, inicio)) {
      if (auto hallada = mirar(std::string_view(pendiente).substr(inicio, f - inicio))) return hallada;
      inicio = f + 1;
    }
    pendiente.erase(0, inicio);
  }
  if (pendiente.empty()) return std::nullopt;
  return mirar(std::string_view(pendiente));
}

// The folder asked about, as the search knows it: its name, and every folder
// at or below it by identity (the tree walked once, links not followed, as a
// removal does not follow them; mounts inside it are crossed, as a removal
// crosses them), with the executable files met on the way. One search, one
// thread; nothing is kept between searches (folders change).
class Pesquisa {
 public:
  explicit Pesquisa(const std::filesystem::path& carpeta);

  // The folder in `forma_comparable`, without a trailing separator.
  const std::string& texto() const { return texto_; }

  // True when `usada` (a path as the system gives it, without the mark) is
  // the folder or lies below it by name.
  bool por_nombre(std::string_view usada) const;

  // True when the folder that the system's link `nombre` in the open folder
  // `dir` leads to (a thread's working folder) is one of the folder's: the
  // link is followed by the system itself, from the process's own mount
  // namespace. False when it cannot be followed.
  bool abarca_enlace(int dir, const char* nombre) const;

  // True when the path `usada` belongs to the folder: by name, else by the
  // identity of the folder that holds it (Tipo::cualquiera: of `usada`
  // itself, when it is a folder) as the process that gave the path reaches
  // it: `vista` is empty for a process that sees the files as this one does,
  // or the system's view of that process's own root and mounts
  // ("/proc/<pid>/root"), where its paths are written from.
  enum class Tipo { fichero, cualquiera };
  bool abarca(std::string_view usada, Tipo tipo, std::string_view vista = {});

  // A regular file below the folder that could be a running program: one
  // with an execute bit, where the file system keeps those bits; where it
  // does not (every file looks executable there: FAT, exFAT, file systems in
  // user space), one whose first bytes make it a program (ELF, "#!"),
  // found by reading them.
  struct Ejecutable {
    std::string ruta;  // below `texto()`
    Identidad identidad;
    nlink_t enlaces = 1;
  };
  const std::vector<Ejecutable>& ejecutables();

 private:
  struct Candidato {
    Ejecutable ejecutable;
    bool sin_bits = false;  // its file system keeps no execute bits: its first bytes decide
  };
  void recorrer();
  bool sin_bits_de_ejecucion(dev_t dispositivo, int carpeta);
  std::optional<bool> carpeta_nombrada(std::string_view ruta);

  std::string texto_;
  Identidades carpetas_;  // empty when the folder is not there
  std::vector<Candidato> candidatos_;
  std::optional<std::vector<Ejecutable>> ejecutables_;  // sorted out of the candidates on first use
  std::unordered_map<dev_t, bool> sin_bits_;  // by device
  // By the path of a folder as this process reaches it; none: not a folder.
  std::unordered_map<std::string, std::optional<bool>, HashDeTexto, std::equal_to<>> nombradas_;
};

}  // namespace tovira::plataforma::detalle
