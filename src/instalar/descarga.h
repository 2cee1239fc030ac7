// The download of game files from the maker's content-addressed object store
// into a destination folder (an install's work folder, a repair's version
// folder).
//
// One download per distinct content: files are grouped by SHA-256, each
// group's first file is fetched from "/descargas/escritorio/objetos/<2>/<sha>"
// and the others are placed from it by hard link (or copy). A download goes
// to a partial file named by its SHA-256 in the destination folder's
// `carpeta_de_parciales`, resumes from what an earlier attempt or run left
// there ("Range: bytes=N-"), is hashed while it arrives, and gets its final
// name only when size and SHA-256 are right. The data of every object (also
// of one found already in place) are flushed to the disk as soon as it has
// its name, beside the transfers still running, and the call answers success
// only once every flush is done.
// Each object gets three attempts, the second after a wait of 2 s and the
// third after 4 s.
//
// Below the destination folder nothing is reached through a symbolic link:
// folders are made and entered one component at a time, and a link found
// where a folder should be is removed as a link and replaced by a folder.
//
// Objects start largest first (the list's order among equal sizes), so that
// no large object is left to run alone at the end.
//
// Threads: the call runs the transfers of up to four objects at once, each
// received by a curl multi loop of its own (the first on the calling thread,
// the others on threads that end with the call), so the socket reads and the
// TLS decryption of several objects run at the same time; the loops share
// the client's DNS cache and TLS sessions, never a connection. File work
// (checks, folders, writes, the final rename) runs on a small pool of
// threads, one at a time per object, so neither a waiting nor a slow object
// holds up the others; the flushes run on up to four threads of their own. Memory stays bounded: a transfer whose data waits for
// the disk is paused, and a job's state lives only while it runs (a list
// of many files holds the jobs in flight, not every one that ended).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "comun/cancelacion.h"
#include "comun/fichero.h"
#include "comun/resultado.h"
#include "documentos/registros.h"
#include "documentos/rutas.h"
#include "red/cliente_http.h"
#include "instalar/colocar.h"
#include "instalar/progreso.h"
#include "url/url.h"

namespace tovira {

// Figures of the download. The product uses the defaults; tests shorten them.
struct OpcionesDescarga {
  // The wait before attempt i (0, 1, 2) is i times this.
  std::chrono::milliseconds espera_entre_intentos = std::chrono::seconds(2);
  // Objects fetched at the same time (0 counts as 1).
  std::size_t maximo_simultaneas = 4;
  // What a link found where a folder of a file's path should be gets: in a
  // work folder (the program's own) it is replaced by a real folder; in an
  // installed version (the player's: a data folder moved to another disk) it
  // is followed, and a file placed there is copied where the rename crosses
  // file systems.
  SiEnlace enlaces = SiEnlace::reemplazar;
};

// The folder of a destination folder that holds the partial downloads, each
// named by its content's SHA-256. No document path can name it (the path rule
// reserves the name), so a partial file never meets a game file, whatever the
// index lists, and the length of a game file's name does not matter; the name
// is one that exFAT and FAT accept. It outlives failed calls, so a later call
// resumes; a call that succeeds removes it.
inline constexpr std::string_view carpeta_de_parciales = nombre_reservado_de_parciales;

// Where the partial download of the content `sha256` lies below `destino`.
std::filesystem::path ruta_de_parcial(const std::filesystem::path& destino, std::string_view sha256);

// A size as the player reads it: MB of 1,048,576 bytes, one decimal below
// 10 MB and none from there on ("2.5 MB", "160 MB").
std::string texto_en_megas(std::uint64_t bytes);

// "no hay sitio en {carpeta}: faltan {faltan} y quedan {quedan}", the sizes
// as `texto_en_megas` writes them.
std::string texto_no_hay_sitio(const std::filesystem::path& carpeta, std::uint64_t faltan, std::uint64_t quedan);

// Who flushes to the disk the entries of the folders a download made or
// changed: the call, before it answers (a repair, which names the folder in
// its record next), or the caller, whose next step flushes every folder of
// the tree once anyway (an install's trim, before anything names the work
// folder), so that no folder is flushed twice.
enum class CarpetasAsentadas { por_la_descarga, por_quien_llama };

// The folder a download fills, as its caller holds it: open for the whole
// call, so that no job reaches it again by its path (which may have been
// swapped for a link meanwhile), and its path, for texts.
struct CarpetaDeDestino {
  int fd = -1;
  std::filesystem::path ruta;
  // The folder the player knows, named when the disk has no room (the
  // game's folder rather than a work folder); `ruta` when empty.
  std::filesystem::path a_nombrar = {};
  CarpetasAsentadas carpetas = CarpetasAsentadas::por_la_descarga;
};

// One object to fetch: the group's first file, its object address, and the
// destination folder that its `ruta` is relative to.
struct Bajada {
  url::Url direccion;
  CarpetaDeDestino carpeta;
  Fichero fichero;
  // What its file or partial file held when the call started, counted in
  // `hecho` before any job ran.
  std::uint64_t previo = 0;
  // Whether a regular file of one name and the object's size stood at its
  // path then: only such a file is read to tell whether it is already right.
  bool parece_colocado = true;
};

// What one install, repair or download runs with besides the files it works
// on: the client, the version's address that object addresses are resolved
// against, the cancel flag, the download's figures and where the run's
// progress reports go (the download itself reports through the run's record).
struct Ejecucion {
  const Cliente& cliente;
  url::Url base;
  Cancelacion cancelacion;
  OpcionesDescarga opciones = {};
  AvisadorDeProgreso avisador = nullptr;
};

// Fetches every distinct content of `ficheros` into `destino` and places every
// listed file there (each `ruta` must have passed `ruta_relativa_segura`).
// Starts no phase: the caller has set "descargando" with its totals. Each
// distinct object adds its `bytes` to `hecho` and 1 to `ficheros` once it is
// in place (at once when the destination already holds it, without any
// request). Bytes count as they reach the partial file, never as they
// arrive, so `hecho` is what the disk holds for the phase, at every instant
// and after every kind of ending:
//  - at the start, what the files and partial files left by an earlier call
//    hold (a resume shows what it resumes from before any job has started;
//    a file of the right size counts whole until its check says otherwise);
//  - an object placed: its `bytes`, and 1 file;
//  - an attempt that failed and is tried again: what its partial file still
//    holds stays counted (a cut body, an unwanted answer); what is gone from
//    the disk is taken back (a damaged object's partial file, one emptied
//    to start again);
//  - an object whose attempts all fail, or that ends at once (a cancel, a
//    failed write or flush): what its partial file holds stays counted.
// The placement of further files is not counted. A failed object does not stop the others;
// when all have ended, the first failure in order of ending is the answer and
// no further file is placed. The cancel flag is looked at before each attempt
// and with each piece of data; after any failure the partial files and what
// they hold stay. On success the partial files' folder is gone (also one
// left by an earlier call, even for an empty list), and every file placed
// and the entries of `destino` and of every folder on the way to a listed
// file are on the disk (each folder flushed once; no other folder of the
// tree is read), so a caller that changed no other folder may name
// `destino` in a record at once; with `CarpetasAsentadas::por_quien_llama`
// the files are on the disk and the folders are left to the caller. Further files of a content are links to
// one file; where that file can take no further name (the file system's
// limit), the copy made in its place is the next ones' source.
//
// Texts: the URL library's text when an object address cannot be made (before
// any request); `texto_cancelado()` (instalado.h);
// `texto_no_se_puede_crear({}, {})` (a parent folder or the partial files'
// folder);
// "no se puede escribir en {}: {}" (the partial file cannot be opened or
// written; whatever stood at its name, a folder included, is removed first);
// `texto_no_se_puede_colocar({}, {})` (`ruta`); `texto_no_se_ha_podido_bajar`
// (`ruta` and the last attempt's reason, from red/textos.h:
// `texto_sin_conexion`, `texto_el_servidor_contesta` followed by " a {}",
// `texto_descarga_cortada` or `texto_ha_llegado_danado`);
// `texto_no_se_puede_escribir({file or folder}, {})` when, once every object
// has its name, a file cannot be reached or flushed to the disk, or a
// folder's entries cannot; "no se puede escribir en {partial file}: {}" when
// a partial file cannot be flushed or closed; "no se puede copiar {}: {}" (a
// further file's `ruta`).
// A partial file that already holds the whole, right object (a run stopped
// just before its rename) is placed without a request. A destination is
// already right only when it is a regular file of one name with the right
// bytes: one with a second name (a hard link to a file elsewhere, whose
// writes would change the game) is fetched again and replaces that name.
//
// `destino` is the open folder the call fills (see `CarpetaDeDestino`).
Resultado<void> bajar_y_colocar(std::vector<Fichero> ficheros, const CarpetaDeDestino& destino,
                                const Ejecucion& ejecucion, const std::shared_ptr<ProgresoCompartido>& progreso);

// The same into the folder at `destino`, opened once (made when missing, a
// link there followed) and held for the call.
Resultado<void> bajar_y_colocar(std::vector<Fichero> ficheros, const std::filesystem::path& destino,
                                const Ejecucion& ejecucion, const std::shared_ptr<ProgresoCompartido>& progreso);

}  // namespace tovira
