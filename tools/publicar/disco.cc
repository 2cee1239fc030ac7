#include "publicar/disco.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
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

bool mismo_fichero(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Resultado<std::vector<FicheroDeJuego>> ficheros_de_carpeta(const fs::path& carpeta) {
  std::error_code error;
  if (!fs::is_directory(carpeta, error)) return fallo(carpeta.string() + " no es una carpeta");
  std::vector<FicheroDeJuego> ficheros;
  fs::recursive_directory_iterator it(carpeta, fs::directory_options::none, error);
  if (error) return fallo(texto_no_se_puede_leer(carpeta.string(), causa(error)));
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::directory_entry& entrada = *it;
    const std::string ruta = entrada.path().lexically_relative(carpeta).generic_string();
    if (!es_utf8_valido(ruta) || !ruta_relativa_segura(ruta)) {
      return fallo("nombre de fichero no válido en " + carpeta.string() + ": " + ruta + por_que_no_vale(ruta));
    }
    const bool enlace = entrada.is_symlink(error);
    const fs::file_status estado = entrada.status(error);  // links followed
    if (fs::is_directory(estado) && !enlace) continue;
    if (!fs::is_regular_file(estado)) return fallo(entrada.path().string() + " no es un fichero normal");
    ficheros.push_back({ruta, entrada.path()});
  }
  if (error) return fallo(texto_no_se_puede_leer(carpeta.string(), causa(error)));
  std::ranges::sort(ficheros, {}, &FicheroDeJuego::ruta);
  return ficheros;
}

Resultado<std::string> leer_entero(const fs::path& ruta) {
  std::ifstream entrada(ruta, std::ios::binary);
  if (!entrada) return fallo(texto_no_se_puede_leer(ruta.string(), texto_de_errno(errno)));
  std::ostringstream texto;
  texto << entrada.rdbuf();
  if (entrada.bad()) return fallo(texto_no_se_puede_leer(ruta.string(), texto_de_errno(errno)));
  return std::move(texto).str();
}

Resultado<void> escribir_por_renombre(const fs::path& ruta, std::string_view texto) {
  TOVIRA_ASEGURAR(crear_padre(ruta));
  if (const auto f = reemplazar_entero(ruta, texto)) {
    const std::string que = f.paso == FalloDeDisco::Paso::escribir ? f.ruta.string() : ruta.string();
    return fallo(texto_no_se_puede_escribir(que, texto_de_errno(f.error)));
  }
  return {};
}

Resultado<Colocado> colocar_objeto(const fs::path& origen, const fs::path& destino, const Fichero& fichero,
                                   Colocacion colocacion) {
  std::error_code error;
  if (fs::exists(destino, error) && (mismo_fichero(origen, destino) || fichero_correcto(destino, fichero))) {
    return Colocado::ya_estaba;
  }
  TOVIRA_ASEGURAR(crear_padre(destino));
  const fs::path nuevo = con_sufijo(destino, ".nuevo");
  fs::remove(nuevo, error);
  Colocado como = Colocado::copiado;
  if (colocacion == Colocacion::enlazar_o_copiar && ::link(origen.c_str(), nuevo.c_str()) == 0) {
    como = Colocado::enlazado;
  } else {
    fs::copy_file(origen, nuevo, fs::copy_options::overwrite_existing, error);
    if (error) {
      fs::remove(nuevo, error);
      return fallo(texto_no_se_puede_colocar(destino.string(), causa(error)));
    }
  }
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
