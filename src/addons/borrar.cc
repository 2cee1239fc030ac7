#include "addons/detalle/texto.h"
#include "addons/borrar.h"

#include <cerrno>

#include <algorithm>
#include <iterator>
#include <set>

#include "addons/registro.h"
#include "comun/fichero.h"
#include "comun/texto.h"
#include "documentos/rutas.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

// Deletes below the folder `nombre` of the open folder `padre`. The folders
// are the player's and are followed where they are links, as any program of
// the player's would; a listed file goes as itself, and a folder is removed
// only when it is empty and not a link (the removal of an empty folder does
// not follow one), so nothing is ever deleted where a link points but the
// listed files. Every failure is ignored, as the callers ask: a file that
// cannot go stays, and so does every folder above it, which is not empty.
void borrar_en(int padre, const std::string& nombre, const std::vector<std::string>& rutas) {
  const Apertura base = abrir_subcarpeta(padre, nombre, SiFalta::fallar, SiEnlace::seguir);
  if (!base) return;  // missing: nothing is there to delete
  // Folders as paths below the base ("" is the base), each with its depth.
  std::set<std::pair<std::size_t, fs::path>, std::greater<>> carpetas;
  for (const std::string& ruta : rutas) {
    // Every caller passes registry paths, already filtered; this keeps a
    // stray one from reaching outside the base all the same.
    if (!ruta_relativa_segura(ruta)) continue;
    const fs::path local = ruta_local({}, ruta);
    const fs::path carpeta = local.parent_path();
    if (const Apertura dentro = abrir_debajo(base.get(), carpeta, SiFalta::fallar, SiEnlace::seguir)) {
      (void)borrar_entrada_en({dentro.get(), local.filename().c_str()});
    }
    // The file's folder and every one above it, up to the base.
    auto hondura = static_cast<std::size_t>(std::distance(carpeta.begin(), carpeta.end()));
    for (fs::path arriba = carpeta;; arriba = arriba.parent_path(), --hondura) {
      carpetas.emplace(hondura, arriba);
      if (arriba.empty()) break;
    }
  }
  // Deepest first, so that every folder comes before the one that holds it.
  for (const auto& [hondura, carpeta] : carpetas) {
    if (hondura == 0) {
      (void)borrar_carpeta_vacia_en({padre, nombre.c_str()});
      continue;
    }
    if (const Apertura arriba = abrir_debajo(base.get(), carpeta.parent_path(), SiFalta::fallar, SiEnlace::seguir)) {
      (void)borrar_carpeta_vacia_en({arriba.get(), carpeta.filename().c_str()});
    }
  }
}

}  // namespace

void borrar_ficheros(const fs::path& base_pedida, const std::vector<std::string>& rutas) {
  fs::path base = base_pedida;
  if (base.filename().empty()) base = base.parent_path();
  if (base.empty()) return;
  // The base's own parent is the caller's: it is followed as given.
  const Apertura arriba = abrir_carpeta(base.parent_path(), SiFalta::fallar);
  if (!arriba) return;
  borrar_en(arriba.get(), base.filename().string(), rutas);
}

void borrar_ficheros(int raiz, const fs::path& debajo, const std::vector<std::string>& rutas) {
  if (debajo.filename().empty()) return;
  const Apertura padre = abrir_debajo(raiz, debajo.parent_path(), SiFalta::fallar, SiEnlace::seguir);
  if (padre) borrar_en(padre.get(), debajo.filename().string(), rutas);
}

Resultado<void> asentar_carpetas_de(const fs::path& carpeta, const fs::path& base, const std::vector<std::string>& rutas) {
  std::set<fs::path> carpetas = {carpeta, carpeta / carpeta_de_addons, base};
  for (const std::string& ruta : rutas) {
    for (fs::path p = ruta_local({}, ruta).parent_path(); !p.empty(); p = p.parent_path()) carpetas.insert(base / p);
  }
  for (const fs::path& c : carpetas) {
    const int e = asentar_carpeta(c.empty() ? fs::path(".") : c).error;
    if (e == ENOENT || e == ENOTDIR) continue;
    if (e != 0) return fallo(texto_no_se_puede_escribir(texto_de_ruta(c), texto_de_errno(e)));
  }
  return {};
}

Resultado<void> borrar_addon(const fs::path& carpeta, std::string_view nombre) {
  const CerrojoDeRegistro cerrojo = TOVIRA_INTENTAR(tomar_registro(carpeta, SiFalta::fallar));
  Registro registro = leer_registro(carpeta);
  auto entrada = registro.addons.find(std::string(nombre));
  if (entrada == registro.addons.end()) {
    return fallo(addons::detalle::juntar({"«", nombre, "» no lo ha puesto el lanzador: si quieres quitarlo, bórralo desde la carpeta AddOns"}));
  }
  std::vector<std::string> rutas;
  rutas.reserve(entrada->second.ficheros.size());
  for (const Fichero& f : entrada->second.ficheros) rutas.push_back(f.ruta);
  registro.addons.erase(entrada);
  if (const Apertura raiz = abrir_carpeta(carpeta, SiFalta::fallar)) {
    borrar_ficheros(raiz.get(), fs::path(carpeta_de_addons) / std::string(nombre), rutas);
  }
  // The deletions reach the disk before the registry forgets the files: a
  // power cut never brings back files it no longer names.
  TOVIRA_ASEGURAR(asentar_carpetas_de(carpeta, carpeta / carpeta_de_addons / std::string(nombre), rutas));
  return guardar_registro(carpeta, registro);
}

}  // namespace tovira
