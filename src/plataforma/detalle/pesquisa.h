// Whether a path that the system names belongs to one folder, told as the
// system tells folders apart: by device and inode. The same folder can be
// reached by more than one path (a bind mount of the games disk or of one
// of its folders, a second mount of it, the view of a process in another
// mount namespace), and the paths the system gives for a process are
// written from where it stands, so the text of a path alone does not say
// whose folder it is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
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
  // identity of the folder that holds it as this process reaches that path
  // (Tipo::cualquiera: of `usada` itself, when it is a folder).
  enum class Tipo { fichero, cualquiera };
  bool abarca(std::string_view usada, Tipo tipo);

  // A regular file with an execute bit below the folder.
  struct Ejecutable {
    std::string ruta;  // below `texto()`
    Identidad identidad;
    nlink_t enlaces = 1;
  };
  const std::vector<Ejecutable>& ejecutables() const { return ejecutables_; }

 private:
  void recorrer();
  std::optional<bool> carpeta_nombrada(std::string_view ruta);

  std::string texto_;
  Identidades carpetas_;  // empty when the folder is not there
  std::vector<Ejecutable> ejecutables_;
  // By the path of a folder as this process reaches it; none: not a folder.
  std::unordered_map<std::string, std::optional<bool>, HashDeTexto, std::equal_to<>> nombradas_;
};

}  // namespace tovira::plataforma::detalle
