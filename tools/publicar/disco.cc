/*
 * Lists a game folder's regular files in byte order of their paths, reads whole files, and places
 * content objects in the store. Both writing paths first fill the destination name plus ".nuevo"
 * and then rename it over the destination, so a reader finds either the old file or the complete
 * new one. colocar_objeto skips all work when the destination already holds the content, and
 * otherwise tries a hard link before a copy when the placement allows it.
 */
#include "publicar/disco.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "documentos/fichero_local.h"
#include "documentos/rutas.h"
#include "comun/fichero.h"
#include "comun/texto.h"

namespace tovira::publicar {

namespace fs = std::filesystem;

namespace {

std::string causa(const std::error_code& error) { return error.message(); }

// Appends to the last name instead of adding a path part: "a/b" with ".nuevo" gives "a/b.nuevo".
fs::path con_sufijo(const fs::path& ruta, std::string_view sufijo) {
  fs::path p = ruta;
  p += std::string(sufijo);
  return p;
}

Resultado<void> crear_padre(const fs::path& ruta) {
  std::error_code error;
  fs::create_directories(ruta.parent_path(), error);
  if (error) return fallo(texto_no_se_puede_crear(ruta.parent_path().string(), causa(error)));
  return {};
}

// Same device and same inode means one file under two names, as after an earlier hard link; if
// either stat fails the answer is false.
bool mismo_fichero(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Resultado<std::vector<FicheroDeJuego>> ficheros_de_carpeta(const fs::path& carpeta) {
  std::error_code error;
  if (!fs::is_directory(carpeta, error)) return fallo(carpeta.string() + " no es una carpeta");
  const Apertura raiz = abrir_carpeta(carpeta, SiFalta::fallar);
  if (!raiz) return fallo(texto_no_se_puede_leer(carpeta.string(), texto_de_errno(raiz.error())));
  std::vector<FicheroDeJuego> ficheros;
  std::optional<std::string> rechazo;  // the first entry that cannot be published
  Recorrido recorrido;
  recorrido.ante = [&](int dentro, const char* nombre, bool es_carpeta, const std::string& ruta, int& fallido) {
    // After the first rejection the walk goes on but collects nothing, so that first rejection is
    // the one reported.
    if (rechazo) return Ante::seguir;
    if (!es_utf8_valido(ruta) || !ruta_relativa_segura(ruta)) {
      rechazo = "nombre de fichero no válido en " + carpeta.string() + ": " + ruta + por_que_no_vale(ruta);
      return Ante::seguir;
    }
    if (es_carpeta) return Ante::entrar;
    struct stat datos {};
    // Links followed: a link to a file is that file. One that leads
    // nowhere (ENOENT) is no normal file, as below.
    if (::fstatat(dentro, nombre, &datos, 0) != 0 && errno != ENOENT) {
      // Any other stat failure goes back to the walk as its disk error, not as a rejection.
      fallido = errno;
      return Ante::seguir;
    }
    if (!S_ISREG(datos.st_mode)) {
      rechazo = (carpeta / ruta).string() + " no es un fichero normal";
      return Ante::seguir;
    }
    ficheros.push_back({ruta, carpeta / ruta});
    return Ante::seguir;
  };
  const FalloDeDisco f = recorrer_arbol(raiz.get(), ".", recorrido);
  // A bad name or a file that is not regular is reported ahead of a read failure of the walk.
  if (rechazo) return fallo(std::move(*rechazo));
  if (f) return fallo(texto_de_fallo("leer", ruta_bajo(carpeta, f.ruta).string(), f));
  // std::string compares by bytes, so "B/x" sorts before "a/x".
  std::ranges::sort(ficheros, {}, &FicheroDeJuego::ruta);
  return ficheros;
}

Resultado<std::string> leer_entero(const fs::path& ruta) {
  std::ifstream entrada(ruta, std::ios::binary);
  if (!entrada) return fallo(texto_no_se_puede_leer(ruta.string(), texto_de_errno(errno)));
  std::ostringstream texto;
  texto << entrada.rdbuf();
  // Only a hard stream error counts; reaching the end of the file is not one.
  if (entrada.bad()) return fallo(texto_no_se_puede_leer(ruta.string(), texto_de_errno(errno)));
  return std::move(texto).str();
}

Resultado<void> escribir_por_renombre(const fs::path& ruta, std::string_view texto) {
  TOVIRA_ASEGURAR(crear_padre(ruta));
  if (const auto f = reemplazar_entero(ruta, texto)) {
    // A failure in the writing step names the path that step used; any other step names the
    // destination.
    const std::string que = f.paso == FalloDeDisco::Paso::escribir ? f.ruta.string() : ruta.string();
    return fallo(texto_de_fallo("escribir", que, f));
  }
  return {};
}

Resultado<Colocado> colocar_objeto(const fs::path& origen, const fs::path& destino, const Fichero& fichero,
                                   Colocacion colocacion) {
  std::error_code error;
  // Nothing is written in that case, not even the temporary name.
  if (fs::exists(destino, error) && (mismo_fichero(origen, destino) || fichero_correcto(destino, fichero))) {
    return Colocado::ya_estaba;
  }
  TOVIRA_ASEGURAR(crear_padre(destino));
  const fs::path nuevo = con_sufijo(destino, ".nuevo");
  // Clears a temporary left by an interrupted run, because link() fails when its new name already
  // exists.
  fs::remove(nuevo, error);
  Colocado como = Colocado::copiado;
  // A failed link, for example across volumes, falls back to a copy.
  if (colocacion == Colocacion::enlazar_o_copiar && ::link(origen.c_str(), nuevo.c_str()) == 0) {
    como = Colocado::enlazado;
  } else {
    fs::copy_file(origen, nuevo, fs::copy_options::overwrite_existing, error);
    if (error) {
      fs::remove(nuevo, error);
      return fallo(texto_no_se_puede_colocar(destino.string(), causa(error)));
    }
  }
  // rename replaces an existing destination in one step.
  fs::rename(nuevo, destino, error);
  if (error) {
    std::error_code ignorado;
    fs::remove(nuevo, ignorado);
    return fallo(texto_no_se_puede_colocar(destino.string(), causa(error)));
  }
  // rename(2) leaves both names when they were already links to one file.
  fs::remove(nuevo, error);
  return como;
}

}  // namespace tovira::publicar
