// Runs of the console install test over a games root where something was
// planted first with plain file calls: links to folders and files outside the
// root, files of the right size with the wrong bytes, FIFOs, junk, partial
// files of every kind. Each run is checked the same way: its exit and text,
// every installed file's digest, no link or special file in the game folder,
// and nothing changed outside the root (contents, link targets and modes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "extremo/escenario.h"
#include "extremo/montaje.h"

namespace tovira::prueba {

// The builds of the table: 3, and 4, which keeps most of 3's contents (so an
// update copies them) and adds one, and 5.
inline constexpr std::uint64_t version_vieja = 3;
inline constexpr std::uint64_t version_nueva = 4;
// Build 3 with one more file, whose folder the index spells "Datos" beside
// "datos": one folder where names are compared without case (exFAT).
inline constexpr std::uint64_t version_con_dos_grafias = 5;
// Build 3 with folders that only a case-ignoring root makes one or keeps
// apart by Unicode case: "ΗΧΟΣ/y" and "ηχοσ/x" (one folder: σ, ς and Σ share
// one upper case), and "ǆ/w" (exFAT's table takes "ǆ" to a stored "Ǆ" and
// keeps "ǅ" apart).
inline constexpr std::uint64_t version_con_sigmas = 6;
// Build 3 with a file "datos/Lista" and, in its published index, a file
// "datos/lista/x": a file and a folder that a case-ignoring root makes one.
inline constexpr std::uint64_t version_con_fichero_y_carpeta = 7;

// What a planting works on.
struct Lugar {
  std::filesystem::path raiz;
  std::filesystem::path juego;  // raiz / "selmora"
  // A folder beside the root that the program has no business with. It holds,
  // for each file of build 3, a file of the same name and size with other
  // bytes ("x", "y", "selmora.sh", "leeme.txt"); "bueno.sh", the executable
  // of build 3 byte for byte (mode 0644); "mio.txt"; an empty folder "vacia";
  // and "jugador", a data folder a player moved there: the right "x" and "y"
  // of build 3 beside "mio.txt".
  std::filesystem::path fuera;
  const std::map<std::uint64_t, Indice>* indices = nullptr;
  const std::map<std::uint64_t, std::map<std::string, std::string>>* contenidos = nullptr;

  std::filesystem::path version(std::uint64_t codigo) const { return juego / ("v" + std::to_string(codigo)); }
  std::filesystem::path trabajo(std::uint64_t codigo) const { return juego / ("v" + std::to_string(codigo) + ".parcial"); }
  // Where the downloads of that code's install keep their partial files.
  std::filesystem::path parciales(std::uint64_t codigo) const;
  // The partial file of one file's object in that folder.
  std::filesystem::path parcial(std::uint64_t codigo, const std::string& ruta) const;
  const Fichero& fichero(std::uint64_t codigo, const std::string& ruta) const;
  // The path the host serves that file's object at.
  std::string objeto(std::uint64_t codigo, const std::string& ruta) const;
  const std::string& contenido(std::uint64_t codigo, const std::string& ruta) const;
};

// Plain file calls for the plantings (escribir_fichero: escribir, then mode
// 0644 whatever the umask); each fails the test when it cannot.
void escribir_fichero(const std::filesystem::path& ruta, const std::string& bytes);
void enlazar(const std::filesystem::path& ruta, const std::filesystem::path& destino);
void hacer_tuberia(const std::filesystem::path& ruta);
// For `Fila::ademas`: every file of the game folder has one name, so none
// is also a file outside it.
void comprobar_un_nombre(const Lugar& l, const std::vector<std::string>& pedidos);
// Folders "d" `honda` deep below `ruta` (made with what is missing above it),
// each entered from the one above, so the path may pass any limit.
void hacer_arbol_hondo(const std::filesystem::path& ruta, int honda);
// The same bytes count with other values.
std::string otros_bytes(const std::string& bytes);

// What stands in the root before the planting.
enum class Partida { nada, instalada_la_vieja };
// Where the installed build lives: in the root, or moved onto a small tmpfs
// mounted in its place (so links from it fail with EXDEV and copies run).
enum class Instalada { en_la_raiz, en_otro_sistema };

struct Fila {
  std::string clave;  // the row's name in the test's name
  std::string nombre;
  Partida partida = Partida::nada;
  Instalada instalada = Instalada::en_la_raiz;
  std::uint64_t codigo = version_vieja;  // the build served for the run
  std::function<void(const Lugar&)> plantar = [](const Lugar&) {};
  int salida = 0;
  // The files the run's check finds damaged and fetches again: a reinstall
  // links the installed files as they are, so what a player damaged there is
  // the check's to mend.
  std::uint64_t rotos = 0;
  // A text the run's output or error must hold (none: nothing more than the
  // success lines, which are checked whenever the exit is 0).
  std::function<std::string(const Lugar&)> texto;
  // After a failing run: undoes what blocked it, and a rerun must succeed.
  std::function<void(const Lugar&)> deshacer;
  // Put before the program on the run's command line (a lower descriptor
  // limit, a trace of its calls).
  std::function<std::vector<std::string>(const Lugar&)> delante;
  // More checks, with the object requests of the run.
  std::function<void(const Lugar&, const std::vector<std::string>&)> ademas;
};

// A row as test output shows it.
void PrintTo(const Fila& fila, std::ostream* salida);

class Plantados : public Escenario {
 protected:
  void SetUp() override;
  // One row on the games root `raiz` (made when missing), beside which its
  // outside folder is made.
  void probar(const Fila& fila, const std::filesystem::path& raiz);

 private:
  void servir(std::uint64_t codigo);
  Ejecucion correr(const std::filesystem::path& raiz, const std::vector<std::string>& delante = {});
  void comprobar_correcta(const Ejecucion& e, const std::filesystem::path& raiz, std::uint64_t codigo,
                          std::uint64_t rotos = 0);

  std::map<std::uint64_t, Indice> indices_;
  std::map<std::uint64_t, std::map<std::string, std::string>> contenidos_;
  std::map<std::uint64_t, std::string> documentos_;  // the version document of each build
  std::filesystem::path ruta_version_;
  int filas_ = 0;
  int corridas_ = 0;
};

}  // namespace tovira::prueba
