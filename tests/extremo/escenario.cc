/*
 * Gives the end-to-end tests their shared tools: deterministic filler data, parsing of the
 * program's progress lines, a check that a game folder holds exactly one published build, and the
 * Escenario steps that publish a game or add-on into the web folder, start the HTTPS server and
 * run the real program. A test publishes first, then calls arrancar_servidor, and only then builds
 * launches, because lanzamiento adds the server's certificate and catalogue address only when a
 * server exists. Every run writes its output files under carpeta()/nginx/salidas, which
 * contenido_de_la_carpeta leaves out.
 */
#include "comun/ficheros_prueba.h"
#include "extremo/escenario.h"

#include "comun/texto.h"
#include "documentos/validar_indice.h"

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "documentos/fichero_local.h"
#include "documentos/rutas.h"
#include "instalar/instalado.h"

#ifndef TOVIRA_PROGRAMA
#error "TOVIRA_PROGRAMA (the program under test) is a build setting"
#endif

namespace tovira::prueba {

namespace {

namespace fs = std::filesystem;

}  // namespace

std::string datos_de_relleno(std::uint64_t bytes, std::uint64_t semilla) {
  std::string datos(bytes, '\0');
  // The seed is spread before the loop, so seeds 0 and 1 start from different states and give
  // unrelated streams; the result depends only on bytes and semilla.
  std::uint64_t estado = semilla * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t i = 0; i < bytes; i += 8) {
    // splitmix64: cheap, and no two seeds give the same stream.
    std::uint64_t z = (estado += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The last chunk may be short: with bytes = 10, the first pass copies 8 bytes and the second
    // copies only 2, so the string keeps its exact size.
    std::memcpy(datos.data() + i, &z, std::min<std::uint64_t>(8, bytes - i));
  }
  return datos;
}

std::vector<std::string> lineas(const std::string& texto) {
  std::vector<std::string> lista;
  std::istringstream entrada(texto);
  std::string linea;
  while (std::getline(entrada, linea)) lista.push_back(linea);
  return lista;
}

std::optional<LineaDeProgreso> leer_linea_de_progreso(const std::string& linea) {
  static const std::regex cifras(
      R"re(^( *[0-9]+\.[0-9]) / ( *[0-9]+\.[0-9]) MB · ([0-9]+)/([0-9]+) ficheros · ([0-9]+\.[0-9]) MB/s$)re");
  // The layout is fixed: two spaces, a 12-column phase name padded on the right, a space at index
  // 14, then the figures; any other shape is not a progress line.
  if (linea.size() < 15 || linea.compare(0, 2, "  ") != 0 || linea[14] != ' ') return std::nullopt;
  const std::string campo = linea.substr(2, 12);
  const std::size_t fin = campo.find_last_not_of(' ');
  std::string fase = fin == std::string::npos ? "" : campo.substr(0, fin + 1);
  // The phase must be lowercase ASCII letters only, and a blank field passes as an empty phase.
  if (!std::all_of(fase.begin(), fase.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
  std::smatch m;
  const std::string resto = linea.substr(15);
  // Both megabyte figures are padded to exactly 7 columns, so "   12.3" passes but an unpadded
  // "12.3" is refused.
  if (!std::regex_match(resto, m, cifras) || m[1].length() != 7 || m[2].length() != 7) return std::nullopt;
  // The regex puts a digit in every figure, so find_first_not_of always finds one: "   12.3"
  // becomes "12.3".
  auto sin_relleno = [](std::string t) { return t.substr(t.find_first_not_of(' ')); };
  return LineaDeProgreso{fase,
                         sin_relleno(m[1]),
                         sin_relleno(m[2]),
                         std::stoull(m[3]),
                         std::stoull(m[4]),
                         m[5]};
}

std::string en_mb(std::uint64_t bytes) {
  char texto[32];
  // Bytes are shown in MiB with one decimal: 1572864 gives "1.5".
  std::snprintf(texto, sizeof texto, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return texto;
}

void comprobar_instalado(const fs::path& raiz, const Indice& indice) {
  const fs::path carpeta_juego = raiz / indice.juego;
  const std::string version = "v" + std::to_string(indice.codigo);
  const fs::path carpeta_version = carpeta_juego / version;

  std::set<std::string> esperado{"instalado.json", version};
  for (const Fichero& f : indice.ficheros) {
    SCOPED_TRACE(f.ruta);
    EXPECT_TRUE(fichero_correcto(ruta_local(carpeta_version, f.ruta), f));
    // The file and every folder above it inside the version folder.
    for (fs::path p = fs::path(version) / fs::path(f.ruta); p != fs::path(version); p = p.parent_path()) {
      esperado.insert(p.generic_string());
    }
  }
  std::set<std::string> hay;
  std::error_code error;
  // A failed listing ends the loop at once, and the check after it reports the error.
  for (auto it = fs::recursive_directory_iterator(carpeta_juego, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    hay.insert(fs::relative(it->path(), carpeta_juego).generic_string());
  }
  EXPECT_FALSE(error) << carpeta_juego << ": " << error.message();
  // Where names are compared without case (exFAT), a folder the index spells
  // two ways is one, under one of its spellings.
  const fs::path mayusculas = carpeta_juego / "INSTALADO.JSON";
  // The upper-case name can resolve only where names are compared without case, so its presence
  // marks such a file system. Both sets are then folded, so each spelling of a folder counts once.
  if (fs::exists(fs::symlink_status(mayusculas))) {
    const auto en_minusculas = [](const std::set<std::string>& nombres) {
      std::set<std::string> bajas;
      for (const std::string& n : nombres) bajas.insert(clave_sin_mayusculas(n));
      return bajas;
    };
    esperado = en_minusculas(esperado);
    hay = en_minusculas(hay);
  }
  EXPECT_EQ(hay, esperado) << "the game folder holds exactly the build and its record";

  const Instalado registro{indice.codigo, version, indice};
  EXPECT_EQ(leer_instalado(raiz, indice.juego), std::optional<Instalado>(registro));
  // Beyond reading back equal, the record file must match the pretty-printed record byte for byte.
  EXPECT_EQ(leer(carpeta_juego / "instalado.json"), escribir_bonito(registro));
  // The game must be startable: its executable carries the execute permission.
  EXPECT_EQ(::access(ruta_local(carpeta_version, indice.ejecutable).c_str(), X_OK), 0) << indice.ejecutable;
}

publicar::Publicado Escenario::publicar_selmora(const std::vector<FicheroDeJuego>& ficheros,
                                                const std::string& ejecutable, std::uint64_t codigo) {
  // Files are written over by name and none are removed, so a file from an earlier call stays in
  // juego() and is published again.
  for (const FicheroDeJuego& f : ficheros) escribir(juego() / f.ruta, f.contenido);
  publicar::Publicacion p;
  p.carpeta = juego();
  p.raiz = web();
  p.id = "selmora";
  p.nombre = nombre;
  p.codigo = codigo;
  p.version = "1.0." + std::to_string(codigo);
  p.ejecutable = ejecutable;
  p.contenido = "Selmora 1";
  auto hecho = publicar::publicar(p);
  // A failed publish throws, so the test stops before any server or launch uses the web folder.
  if (!hecho) throw std::runtime_error("publicar: " + hecho.error());
  return *hecho;
}

AddonDePrueba Escenario::publicar_addon(const std::string& nombre, const std::string& titulo,
                                       const std::string& version, const std::vector<FicheroDeJuego>& ficheros) {
  using Json = nlohmann::ordered_json;
  AddonDePrueba addon{nombre, version, {}};
  Json lista = Json::array();
  for (const FicheroDeJuego& f : ficheros) {
    Sha256 sha;
    sha.anadir(f.contenido);
    addon.ficheros.push_back({f.ruta, f.contenido.size(), a_hex(sha.terminar())});
    // Each content is stored once under its SHA-256, so two files with equal content share one
    // object.
    escribir(web() / "api" / "objetos" / addon.ficheros.back().sha256, f.contenido);
    lista.push_back({{"ruta", f.ruta}, {"bytes", f.contenido.size()}, {"sha256", addon.ficheros.back().sha256}});
  }
  auto catalogo = [](Json entradas) {
    return Json{{"formato", "selmora.addons/1"}, {"objetos", "objetos/"}, {"addons", std::move(entradas)}}.dump(2);
  };
  const Json entrada = {{"nombre", nombre}, {"titulo", titulo}, {"version", version}, {"ficheros", lista}};
  // Each add-on also gets its own catalogue holding only its entry.
  escribir(web() / "api" / "addons" / nombre, catalogo(Json::array({entrada})));
  // The whole catalogue: the entries published before, then this one.
  Json todas = Json::array();
  // The full catalogue is rebuilt from the previous addons.json, so each call appends one entry.
  if (const auto anterior = leer_si_hay(web() / "api" / "addons.json")) todas = Json::parse(*anterior)["addons"];
  todas.push_back(entrada);
  escribir(web() / "api" / "addons.json", catalogo(std::move(todas)));
  return addon;
}

void Escenario::arrancar_servidor(OpcionesServidorNginx opciones) {
  // A second call replaces the server, and the earlier one is released.
  servidor_ = std::make_unique<ServidorNginx>(carpeta() / "nginx", web(), opciones);
}

Lanzamiento Escenario::lanzamiento(const std::vector<std::string>& argumentos, const std::string& nombre_de_salida) {
  Lanzamiento l;
  l.argumentos.push_back(TOVIRA_PROGRAMA);
  l.argumentos.insert(l.argumentos.end(), argumentos.begin(), argumentos.end());
  l.entorno = entorno_de_sanitizadores();
  l.al_morir_el_padre = AlMorirElPadre::terminar;
  if (servidor_) {
    l.entorno.push_back("SSL_CERT_FILE=" + servidor_->ca().string());
    l.entorno.push_back("TOVIRA_CATALOGO=" + servidor_->direccion() + "/descargas/escritorio/catalogo.json");
  }
  // TOVIRA_RAIZ is added last, and callers may rewrite it to point the program at another games
  // root.
  l.entorno.push_back("TOVIRA_RAIZ=" + raiz().string());
  const fs::path salidas = carpeta() / "nginx" / "salidas";
  fs::create_directories(salidas);
  l.salida = salidas / (nombre_de_salida + ".salida");
  l.error = salidas / (nombre_de_salida + ".error");
  return l;
}

Ejecucion Escenario::tovira(const std::vector<std::string>& argumentos) {
  // The counter gives each run its own output files, so a later run never overwrites an earlier
  // one's output.
  return ejecutar(lanzamiento(argumentos, "tovira-" + std::to_string(++ejecuciones_)), std::chrono::minutes(2));
}

Ejecucion Escenario::tovira_con_addons(const std::vector<std::string>& argumentos) {
  Lanzamiento l = lanzamiento(argumentos, "tovira-" + std::to_string(++ejecuciones_));
  // The add-on install works under HOME, so it is pointed at the test's own home folder.
  l.entorno.push_back("HOME=" + casa().string());
  if (servidor_) l.entorno.push_back("TOVIRA_ADDONS=" + servidor_->direccion() + "/api/addons");
  return ejecutar(l, std::chrono::minutes(2));
}

std::vector<std::string> Escenario::contenido_de_la_carpeta() const {
  std::vector<std::string> lista;
  const fs::path propia = carpeta() / "nginx";
  for (auto it = fs::recursive_directory_iterator(carpeta()); it != fs::recursive_directory_iterator(); ++it) {
    // The server's folder, run outputs included, is skipped along with its contents, so the
    // listing shows only what the program under test left.
    if (it->path() == propia) {
      it.disable_recursion_pending();
      continue;
    }
    lista.push_back(fs::relative(it->path(), carpeta()).generic_string());
  }
  std::sort(lista.begin(), lista.end());
  return lista;
}

}  // namespace tovira::prueba
