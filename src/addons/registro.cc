/*
 * Locates the documents folder, reads and saves the add-on registry inside it, and takes the lock
 * on it that other running copies respect. Reading is forgiving: any failure yields an empty
 * registry, and unsound entries are dropped one by one, so later code sees only names and paths
 * that passed the rules. Saving makes the documents and Lanzador folders before the whole-file
 * replace. The lock is a separate file beside the registry, so holding it never touches the
 * registry text.
 */
#include "addons/detalle/texto.h"
#include "addons/registro.h"


#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "comun/fichero.h"
#include "comun/texto.h"
#include "documentos/json_escritor.h"
#include "documentos/json_lector.h"
#include "documentos/rutas.h"
#include "plataforma/carpetas.h"
#include "plataforma/entorno.h"
#include "plataforma/procesos.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

constexpr const char* carpeta_del_juego = "World of Selmora";

// Far above any registry of real add-ons; a larger file reads as no registry.
constexpr std::uint64_t tope_del_registro = 64 << 20;

// An entry with no files passes, and its version is not checked. Only each file's path and digest
// are checked, so one bad file rejects the whole entry.
bool puesto_sano(const Puesto& p) {
  for (const Fichero& f : p.ficheros) {
    if (!ruta_relativa_segura(f.ruta) || !sha256_valido(f.sha256)) return false;
  }
  return true;
}

}  // namespace

Resultado<fs::path> carpeta_documentos(ServicioDeCarpetas servicio) {
  if (auto propia = plataforma::leer_variable("TOVIRA_DOCUMENTOS")) return fs::path(*propia);
  if (servicio == ServicioDeCarpetas::ventana) {
    const fs::path documentos = TOVIRA_INTENTAR(plataforma::carpeta_documentos_usuario());
    return documentos / carpeta_del_juego;
  }
  // HOME is read raw and its text checked here, so that a value that is not valid UTF-8 can still
  // be quoted in the error.
  auto casa = plataforma::leer_variable_en_bruto("HOME");
  if (!casa) return fallo("environment variable not found");
  if (!es_utf8_valido(*casa)) {
    return fallo(addons::detalle::juntar({"environment variable was not valid unicode: \"", texto_de_ruta(fs::path(*casa)), "\""}));
  }
  return fs::path(*casa) / "Documents" / carpeta_del_juego;
}

fs::path ruta_registro(const fs::path& carpeta) { return carpeta / "Lanzador" / "addons.json"; }

Registro leer_registro(const fs::path& carpeta) {
  auto bytes = leer_fichero_regular(ruta_registro(carpeta), tope_del_registro);
  if (!bytes || !es_utf8_valido(*bytes)) return {};
  auto leido = leer_de_bytes<Registro>(*bytes);
  if (!leido) return {};
  Registro registro = std::move(*leido);
  // Only the failing entries are removed; the rest of a partly bad registry is kept.
  std::erase_if(registro.addons, [](const auto& par) {
    return !nombre_de_addon_valido(par.first) || !puesto_sano(par.second);
  });
  return registro;
}

Resultado<void> guardar_registro(const fs::path& carpeta, const Registro& registro) {
  const fs::path final = ruta_registro(carpeta);
  const fs::path lanzador = final.parent_path();
  // Both creation steps report the Lanzador path, even when it is the documents folder itself that
  // could not be opened or made.
  const auto no_se_puede_crear = [&](int error) {
    return fallo(texto_no_se_puede_crear(texto_de_ruta(lanzador), texto_de_errno(error)));
  };
  // The documents folder and Lanzador in it are the player's, made and
  // followed as any program of the player's would; the registry's own
  // ".nuevo" file is never written through a link.
  const Apertura docs = abrir_carpeta(carpeta, SiFalta::crear);
  if (!docs) return no_se_puede_crear(docs.error());
  if (const Apertura propia = abrir_subcarpeta(docs.get(), lanzador.filename().string(), SiFalta::crear, SiEnlace::seguir);
      !propia) {
    return no_se_puede_crear(propia.error());
  }
  if (const auto f = reemplazar_entero(final, escribir_bonito(registro))) {
    // A failure at any step other than the write is reported with the verb "guardar".
    const char* verbo = f.paso == FalloDeDisco::Paso::escribir ? "escribir" : "guardar";
    return fallo(texto_de_fallo(verbo, texto_de_ruta(f.ruta), f));
  }
  return {};
}

Resultado<CerrojoDeRegistro> tomar_registro(const fs::path& carpeta, SiFalta si_falta) {
  return CerrojoDeRegistro(
      TOVIRA_INTENTAR(plataforma::tomar_cerrojo_compartido(carpeta / "Lanzador", "addons.json.cerrojo", si_falta)));
}

}  // namespace tovira
