/*
 * Checks a publication request, reads and hashes the game folder, builds the index, the version
 * document and the catalogue entry, and writes them under the web root. publicar runs the input
 * checks first, then the folder reading with its case-collision checks, then the building and
 * validation of the documents, then the merge into the existing catalogue, and only then the disk
 * writes. Every validation therefore runs before anything is written, so a rejected request leaves
 * the web root untouched. The writes place the objects before the documents that name them.
 */
#include "publicar/publicacion.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <set>
#include <string_view>

#include "documentos/fichero_local.h"
#include "documentos/id_de_juego.h"
#include "documentos/rutas.h"
#include "documentos/validar_documentos.h"
#include "documentos/validar_indice.h"
#include "publicar/disco.h"

namespace tovira::publicar {

namespace fs = std::filesystem;

namespace {

// Accepts 1 to 32 characters of lower-case ASCII letters, digits and '-': "linux-x64" passes,
// while "Linux" and "" do not.
bool plataforma_valida(std::string_view nombre) {
  if (nombre.empty() || nombre.size() > 32) return false;
  return std::ranges::all_of(nombre, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string entre_comillas(std::string_view texto) { return "«" + std::string(texto) + "»"; }

Resultado<void> comprobar_entrada(const Publicacion& p) {
  if (!id_de_juego_valido(p.id)) return fallo("id de juego no válido: " + entre_comillas(p.id));
  if (p.nombre.empty()) return fallo("el juego necesita un nombre");
  if (!plataforma_valida(p.plataforma)) return fallo("plataforma no válida: " + entre_comillas(p.plataforma));
  if (p.codigo == 0) return fallo("el código de versión no puede ser 0");
  if (p.minimo > p.codigo) {
    return fallo("el mínimo (" + std::to_string(p.minimo) + ") es mayor que el código (" + std::to_string(p.codigo) +
                 ")");
  }
  if (!ruta_relativa_segura(p.ejecutable)) return fallo("ejecutable no válido: " + entre_comillas(p.ejecutable));
  // A web root inside the game folder would publish the store into the game.
  std::error_code error;
  // Both paths are resolved as far as they exist before the comparison. With carpeta /j, raiz
  // /j/web gives "web" and fails, raiz /j gives "." and fails, and raiz /w gives "../w" and
  // passes.
  const fs::path dentro = fs::weakly_canonical(p.raiz, error).lexically_relative(fs::weakly_canonical(p.carpeta, error));
  // When resolving reports an error, or the result is empty because the paths share no root, this
  // check passes.
  if (!error && !dentro.empty() && *dentro.begin() != "..") {
    return fallo("la raíz web " + p.raiz.string() + " está dentro de " + p.carpeta.string());
  }
  return {};
}

// The files of the build with their sizes and digests, in `ruta` order.
struct Lectura {
  std::vector<Fichero> ficheros;
  std::vector<fs::path> locales;  // same order
  // Sum of the sizes of all files.
  std::uint64_t bytes = 0;
};

Resultado<Lectura> leer_carpeta(const Publicacion& p) {
  const std::vector<FicheroDeJuego> encontrados = TOVIRA_INTENTAR(ficheros_de_carpeta(p.carpeta));
  // An empty folder cannot be published, because the executable must be one of its files.
  if (encontrados.empty()) return fallo(p.carpeta.string() + " no tiene ficheros");
  // The launcher refuses an index with two paths of one lower-case form or
  // one key of a root that ignores case, and a file and a folder that such
  // a root would make one entry: they would be one on a case-insensitive disk.
  std::map<std::string, std::string> por_minusculas, por_clave;
  for (const FicheroDeJuego& f : encontrados) {
    // The second map is tried only when the first finds no clash. Either way `it` then points at
    // the earlier path, which the message names first.
    auto [it, nuevo] = por_minusculas.emplace(minusculas_unicode(f.ruta), f.ruta);
    if (nuevo) std::tie(it, nuevo) = por_clave.emplace(clave_sin_mayusculas(f.ruta), f.ruta);
    if (!nuevo) return fallo("dos ficheros solo difieren en mayúsculas: " + it->second + " y " + f.ruta);
  }
  {
    std::vector<Fichero> rutas;
    // Only the paths matter for this check.
    for (const FicheroDeJuego& f : encontrados) rutas.push_back({.ruta = f.ruta});
    if (const auto par = fichero_y_carpeta_de_un_nombre(rutas)) {
      return fallo("un fichero y una carpeta solo difieren en mayúsculas: " + par->first + " y " + par->second + "/");
    }
  }
  if (!std::ranges::any_of(encontrados, [&](const FicheroDeJuego& f) { return f.ruta == p.ejecutable; })) {
    return fallo(entre_comillas(p.ejecutable) + " no está en " + p.carpeta.string());
  }
  Lectura lectura;
  for (const FicheroDeJuego& f : encontrados) {
    // Size and digest both come from this one call for each file.
    auto digesto = sha256_de_fichero(f.local);
    if (!digesto) return fallo(texto_no_se_puede_leer(f.local.string(), digesto.error()));
    lectura.ficheros.push_back({f.ruta, digesto->bytes, digesto->sha256});
    lectura.locales.push_back(f.local);
    lectura.bytes += digesto->bytes;
  }
  return lectura;
}

// The catalogue as it is on disk, or a new empty one.
Resultado<Catalogo> catalogo_existente(const fs::path& ruta) {
  std::error_code error;
  // A missing catalogue starts empty, with the current format and no name; an existing one must
  // parse and pass the format check.
  if (!fs::exists(ruta, error)) return Catalogo{std::string(formato_catalogo), "", {}};
  const std::string texto = TOVIRA_INTENTAR(leer_entero(ruta));
  auto catalogo = leer_de_bytes<Catalogo>(texto);
  if (!catalogo) return fallo(texto_no_se_puede_leer(ruta.string(), catalogo.error()));
  TOVIRA_ASEGURAR(comprobar_formato_catalogo(*catalogo, ruta.string()));
  return catalogo;
}

Juego entrada_de_catalogo(const Publicacion& p, const Catalogo& catalogo, const std::string& direccion_version) {
  // Every field except the platform map comes from this publication and replaces what an earlier
  // entry held.
  Juego juego{p.id, p.nombre, p.lema, p.web, p.noticias, p.mundo, {}, p.argumentos};
  for (const Juego& anterior : catalogo.juegos) {
    if (anterior.id == p.id) {
      // Keeps the other platforms from the first earlier entry: from {linux: a, windows: b},
      // publishing linux gives {linux: new, windows: b}.
      juego.plataformas = anterior.plataformas;
      break;
    }
  }
  juego.plataformas[p.plataforma] = direccion_version;
  return juego;
}

void poner_en_catalogo(Catalogo& catalogo, const Juego& juego) {
  // The first matching entry keeps its position in the list.
  auto primero = std::ranges::find(catalogo.juegos, juego.id, &Juego::id);
  if (primero == catalogo.juegos.end()) {
    catalogo.juegos.push_back(juego);
    return;
  }
  *primero = juego;
  // Later entries with the same id could never be found by a lookup.
  auto resto = std::ranges::remove(std::next(primero), catalogo.juegos.end(), juego.id, &Juego::id);
  catalogo.juegos.erase(resto.begin(), resto.end());
}

}  // namespace

Resultado<Publicado> publicar(const Publicacion& p) {
  TOVIRA_ASEGURAR(comprobar_entrada(p));
  const Lectura lectura = TOVIRA_INTENTAR(leer_carpeta(p));

  const fs::path escritorio = ruta_local(p.raiz, carpeta_publicada);
  const std::string carpeta_version = "juegos/" + p.id + "/" + p.plataforma;
  const std::string nombre_indice = "indices/" + std::to_string(p.codigo) + ".json";

  Publicado hecho;
  hecho.ruta_catalogo = escritorio / fichero_catalogo;
  hecho.ruta_version = ruta_local(escritorio, carpeta_version + "/version.json");
  hecho.ruta_indice = ruta_local(escritorio, carpeta_version + "/" + nombre_indice);

  hecho.indice = Indice{std::string(formato_indice), p.id, p.plataforma, p.codigo, p.contenido, p.ejecutable,
                        lectura.bytes, lectura.ficheros};
  hecho.version = VersionPublicada{std::string(formato_version),
                                   p.id,
                                   p.plataforma,
                                   p.codigo,
                                   p.version,
                                   p.minimo,
                                   nombre_indice,
                                   lectura.bytes,
                                   lectura.ficheros.size(),
                                   p.ejecutable,
                                   p.contenido,
                                   p.notas};
  // Whatever slipped past the checks above must not reach a launcher.
  if (auto r = comprobar_version_publicada(hecho.version); !r) {
    return fallo("el documento de versión no valdría: " + r.error());
  }
  if (auto r = validar_indice(hecho.indice, &hecho.version); !r) {
    return fallo("el índice no valdría: " + r.error());
  }

  // The catalogue is read and merged in memory before any write, so an unreadable catalogue stops
  // the run before anything is placed.
  Catalogo catalogo = TOVIRA_INTENTAR(catalogo_existente(hecho.ruta_catalogo));
  // An empty --nombre-catalogo keeps the catalogue's current name.
  if (!p.nombre_catalogo.empty()) catalogo.nombre = p.nombre_catalogo;
  hecho.juego = entrada_de_catalogo(p, catalogo, carpeta_version + "/version.json");
  if (auto r = comprobar_juego(hecho.juego); !r) return fallo("la entrada del catálogo no valdría: " + r.error());
  poner_en_catalogo(catalogo, hecho.juego);

  // Objects first, then the index, the version document and the catalogue:
  // each document is in place only after everything it refers to.
  std::set<std::string> vistos;
  for (std::size_t i = 0; i < lectura.ficheros.size(); ++i) {
    const Fichero& f = lectura.ficheros[i];
    // Files with identical content share one object, placed from the first such file, so objetos
    // counts distinct digests.
    if (!vistos.insert(f.sha256).second) continue;
    ++hecho.objetos;
    const fs::path destino = ruta_local(escritorio, ruta_de_objeto(f.sha256));
    const Colocado colocado = TOVIRA_INTENTAR(colocar_objeto(lectura.locales[i], destino, f, p.colocacion));
    if (colocado != Colocado::ya_estaba) ++hecho.objetos_nuevos;
    if (colocado == Colocado::enlazado) ++hecho.enlazados;
  }
  TOVIRA_ASEGURAR(escribir_por_renombre(hecho.ruta_indice, escribir_bonito(hecho.indice)));
  TOVIRA_ASEGURAR(escribir_por_renombre(hecho.ruta_version, escribir_bonito(hecho.version)));
  TOVIRA_ASEGURAR(escribir_por_renombre(hecho.ruta_catalogo, escribir_bonito(catalogo)));
  return hecho;
}

}  // namespace tovira::publicar
