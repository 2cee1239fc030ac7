// The stage of an end-to-end run of the program: a temporary folder holding
// the game files, the web root they are published into, the web host's folder
// and the games root the program installs into.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comun/carpeta_temporal.h"
#include "extremo/servidor_nginx.h"
#include "extremo/proceso.h"
#include "publicar/publicacion.h"

namespace tovira::prueba {

// One file of a generated game.
struct FicheroDeJuego {
  std::string ruta;  // "/"-separated
  std::string contenido;
};

// `bytes` bytes that differ from one `semilla` to another.
std::string datos_de_relleno(std::uint64_t bytes, std::uint64_t semilla);

// The text split at line feeds, without them.
std::vector<std::string> lineas(const std::string& texto);

// One progress line of the console install test, its columns checked:
// two spaces, the phase padded to 12, the two sizes in MB right-aligned in 7
// with one decimal, the file counts and the speed.
struct LineaDeProgreso {
  std::string fase;
  std::string hecho;  // as printed, without padding: "5.0"
  std::string total;
  std::uint64_t ficheros = 0;
  std::uint64_t ficheros_total = 0;
  std::string velocidad;
};
std::optional<LineaDeProgreso> leer_linea_de_progreso(const std::string& linea);

// Bytes as the console prints them: MB (1,048,576 bytes) with one decimal.
std::string en_mb(std::uint64_t bytes);

// Checks, with test expectations, that the games root holds exactly the
// installed build of `indice` for its game: the version folder with every
// file right and nothing else, no work folder or partial file left, and an
// instalado.json that reads back as that build (in the stored-file form).
void comprobar_instalado(const std::filesystem::path& raiz, const Indice& indice);

// One add-on as published for a test: the entry its catalogues list.
struct AddonDePrueba {
  std::string nombre;
  std::string version;
  std::vector<Fichero> ficheros;  // `ruta` relative to the add-on's folder
};

class Escenario : public ::testing::Test {
 protected:
  // The game's display name and the games root of every run.
  static constexpr const char* nombre = "World of Selmora";
  std::filesystem::path carpeta() const { return tmp_.ruta(); }
  std::filesystem::path juego() const { return tmp_.ruta() / "juego"; }
  std::filesystem::path web() const { return tmp_.ruta() / "web"; }
  std::filesystem::path raiz() const { return tmp_.ruta() / "juegos"; }

  // Writes the files under juego() and publishes them as version `codigo` of
  // "selmora" with `ejecutable`; fails the test when the publication fails.
  publicar::Publicado publicar_selmora(const std::vector<FicheroDeJuego>& ficheros, const std::string& ejecutable,
                                       std::uint64_t codigo = 3);

  // Publishes the add-on `nombre` under web() as the add-on service lays it
  // out: its own catalogue at /api/addons/<nombre>, its files as objects at
  // /api/objetos/<sha256> (the catalogues' `objetos` is "objetos/"), and the
  // whole catalogue, listing every add-on published so far in this order, in
  // api/addons.json (served at /api/addons by OpcionesServidorNginx::catalogo_de_addons).
  AddonDePrueba publicar_addon(const std::string& nombre, const std::string& titulo, const std::string& version,
                               const std::vector<FicheroDeJuego>& ficheros);
  // The home folder of the add-on runs; their documents folder is
  // casa()/Documents/World of Selmora.
  std::filesystem::path casa() const { return tmp_.ruta() / "casa"; }
  std::filesystem::path documentos() const { return casa() / "Documents" / "World of Selmora"; }

  // Starts the web host over web().
  void arrancar_servidor(OpcionesServidorNginx opciones = {});
  ServidorNginx& servidor() { return *servidor_; }

  // The program's command line and environment: the host's catalogue, its CA,
  // and raiz() as the games root; nothing else of the test's environment
  // reaches it but the sanitizers' settings.
  Lanzamiento lanzamiento(const std::vector<std::string>& argumentos, const std::string& nombre_de_salida);
  // Runs the program to its end (at most two minutes).
  Ejecucion tovira(const std::vector<std::string>& argumentos);
  // The same with HOME set to casa() and TOVIRA_ADDONS to the host's /api/addons.
  Ejecucion tovira_con_addons(const std::vector<std::string>& argumentos);

  // Every path below carpeta() except the web host's own folder, relative and
  // sorted, so a test can see what a run added.
  std::vector<std::string> contenido_de_la_carpeta() const;

 private:
  CarpetaTemporal tmp_;  // declared first: removed after the host has stopped
  std::unique_ptr<ServidorNginx> servidor_;
  int ejecuciones_ = 0;
};

}  // namespace tovira::prueba
