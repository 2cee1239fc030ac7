#include "addons/detalle/texto.h"
#include "addons/borrar.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "addons/registro.h"
#include "indice/rutas.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

std::size_t componentes(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

// True when every component of `base` begins `carpeta`'s components.
bool dentro_de(const fs::path& carpeta, const fs::path& base) {
  auto c = carpeta.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++c) {
    if (c == carpeta.end() || *c != *b) return false;
  }
  return true;
}

}  // namespace

void borrar_ficheros(const fs::path& base, const std::vector<std::string>& rutas) {
  std::set<fs::path> carpetas;
  for (const std::string& ruta : rutas) {
    // Every caller passes registry paths, already filtered; this keeps a
    // stray one from reaching outside `base` all the same.
    if (!ruta_relativa_segura(ruta)) continue;
    const fs::path fichero = ruta_local(base, ruta);
    ::unlink(fichero.c_str());
    for (fs::path carpeta = fichero.parent_path(); dentro_de(carpeta, base); carpeta = carpeta.parent_path()) {
      carpetas.insert(carpeta);
      if (componentes(carpeta) <= componentes(base)) break;
    }
  }
  std::vector<fs::path> orden(carpetas.begin(), carpetas.end());
  std::stable_sort(orden.begin(), orden.end(),
                   [](const fs::path& a, const fs::path& b) { return componentes(a) > componentes(b); });
  for (const fs::path& carpeta : orden) ::rmdir(carpeta.c_str());
}

Resultado<void> borrar_addon(const fs::path& carpeta, std::string_view nombre) {
  Registro registro = leer_registro(carpeta);
  auto entrada = registro.addons.find(std::string(nombre));
  if (entrada == registro.addons.end()) {
    return fallo(detalle::juntar({"«", nombre, "» no lo ha puesto el lanzador: si quieres quitarlo, bórralo desde la carpeta AddOns"}));
  }
  std::vector<std::string> rutas;
  rutas.reserve(entrada->second.ficheros.size());
  for (const Fichero& f : entrada->second.ficheros) rutas.push_back(f.ruta);
  registro.addons.erase(entrada);
  borrar_ficheros(carpeta / "AddOns" / std::string(nombre), rutas);
  return guardar_registro(carpeta, registro);
}

}  // namespace tovira
