// Relative paths that arrive in published documents (file indexes, version
// documents, add-on catalogues, the add-on registry, installed records) and
// their translation into local paths.
//
// A document path is "/"-separated text relative to a folder the caller
// chooses. Nothing on disk is created, read, written or removed under such a
// path unless it passed `ruta_relativa_segura` first.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "comun/fichero.h"

namespace tovira {

// The one name a document path may not begin with: the install engine keeps
// its partial downloads in a folder of that name at the top of the folder it
// fills. Every common file system (exFAT and FAT included) accepts it.
inline constexpr std::string_view nombre_reservado_de_parciales = ".tovira-parciales";

// True when `ruta` may be used below a folder of ours. It is false when the
// path is empty, begins with "/", holds a "\", a ":" or a NUL byte anywhere,
// has a component (split at every "/", empty pieces kept) that is empty, "."
// or "..", or when its first component is `nombre_reservado_de_parciales`
// (ASCII case ignored, trailing dots and spaces too). Those are the only
// tests: length, character set, case, device names and trailing dots or
// spaces are not looked at otherwise. Components are bytes.
[[nodiscard]] bool ruta_relativa_segura(std::string_view ruta);

// True when the first component of `ruta` is the reserved name (as
// `ruta_relativa_segura` tells it), so a refusal can say why.
bool empieza_por_nombre_reservado(std::string_view ruta);

// What a refusal of `ruta` adds when the path takes the reserved name: " (el
// nombre .tovira-parciales está reservado)", or nothing.
std::string por_que_no_vale(std::string_view ruta);

// `base` followed by each "/"-separated component of `ruta`, joined one
// component at a time with the platform's separator; no "/" of the document
// path survives as such. Makes no test of its own: pass only a path that
// passed `ruta_relativa_segura`.
std::filesystem::path ruta_local(const std::filesystem::path& base, std::string_view ruta);

// The folder that holds the document path `ruta` below the open folder
// `carpeta`, opened one component at a time as `abrir_debajo` opens it, and
// the path's last name, for the calls that then work on that one entry.
// `padre` holds the errno when the folder cannot be opened.
struct Lugar {
  Apertura padre;
  std::string hoja;
};
Lugar lugar_bajo(int carpeta, std::string_view ruta, SiFalta si_falta, SiEnlace si_enlace);

// A document path's folder ("" for a name at the top) and its last name,
// split at its last "/".
struct RutaPartida {
  std::string_view carpeta;
  std::string hoja;
};
RutaPartida partir_ruta(std::string_view ruta);

// The folder of the maker's web host that holds everything published for
// the launcher (the catalogue "catalogo.json", each game's version documents
// and file indexes, the object store), as a document path below the host's
// root. The launcher's built-in catalogue address, its object addresses and
// the publishing tool all take it from here.
inline constexpr std::string_view carpeta_publicada = "descargas/escritorio";

// The catalogue's name within `carpeta_publicada`.
inline constexpr std::string_view fichero_catalogo = "catalogo.json";

// The absolute path on the web host of `ruta`, a document path below
// `carpeta_publicada`: "/descargas/escritorio/{ruta}".
std::string ruta_publicada(std::string_view ruta);

// Where a published build keeps the object of one content, relative to
// `carpeta_publicada`: "objetos/<first two hex digits>/<sha256>". `sha256` is
// the content's lower case hexadecimal digest, as indexes write it.
std::string ruta_de_objeto(std::string_view sha256);

}  // namespace tovira
