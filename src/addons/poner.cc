#include "addons/detalle/texto.h"
#include "addons/poner.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <unordered_set>
#include <system_error>
#include <thread>
#include <utility>

#include "addons/borrar.h"
#include "addons/catalogo_addons.h"
#include "addons/registro.h"
#include "comun/fichero.h"
#include "comun/fichero/ficha.h"
#include "comun/texto.h"
#include "documentos/fichero_local.h"
#include "documentos/rutas.h"
#include "red/bajar_a_memoria.h"
#include "red/textos.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

constexpr int intentos = 3;

// How one attempt at a file ended.
enum class Fin { recibido, reintentar, abandonar };

struct Intento {
  Fin fin = Fin::reintentar;
  std::string cuerpo;  // Fin::recibido: the checked body
  std::string texto;   // otherwise: why
};

Intento intentar(const Cliente& cliente, const url::Url& direccion, const Fichero& f) {
  // A body longer than the listed size can only be damaged; keeping no more
  // than that size bounds the memory an answer without a length can take.
  PedidoEnMemoria pedido{.maximo = static_cast<std::size_t>(f.bytes), .cache = Cache::permitida};
  pedido.al_ver_cabeza = [](const CabezaDeRespuesta& cabeza) {
    return cabeza.largo_anunciado && *cabeza.largo_anunciado > maximo_fichero_addon ? Seguir::no : Seguir::si;
  };
  auto respuesta = bajar_a_memoria(cliente, direccion, pedido);
  if (!respuesta) {
    const FalloEnMemoria& e = respuesta.error();
    switch (e.tropiezo) {
      case Tropiezo::sin_respuesta:
        return {Fin::reintentar, {}, texto_sin_conexion(e.descripcion)};
      case Tropiezo::estado:
        return {Fin::reintentar, {}, texto_el_servidor_contesta(e.codigo_de_estado)};
      case Tropiezo::rechazada:
        return {Fin::abandonar, {}, addons::detalle::juntar({f.ruta, " es demasiado grande"})};
      case Tropiezo::cuerpo:
        return {Fin::reintentar, {}, texto_descarga_cortada(e.descripcion)};
      case Tropiezo::excedida:
        break;
    }
    return {Fin::reintentar, {}, texto_ha_llegado_danado(f.ruta)};
  }
  std::string& cuerpo = respuesta->cuerpo;
  if (cuerpo.size() != f.bytes) return {Fin::reintentar, {}, texto_ha_llegado_danado(f.ruta)};
  Sha256 sha;
  sha.anadir(cuerpo);
  if (a_hex(sha.terminar()) != f.sha256) return {Fin::reintentar, {}, texto_ha_llegado_danado(f.ruta)};
  return {Fin::recibido, std::move(cuerpo), {}};
}

// The checked body of `f`, in up to three attempts.
Resultado<std::string> bajar_fichero(const Cliente& cliente, const url::Url& direccion, const Fichero& f,
                                     const OpcionesAddon& opciones) {
  std::string ultimo;
  for (int intento = 0; intento < intentos; ++intento) {
    if (intento > 0) std::this_thread::sleep_for(opciones.espera * intento);
    Intento r = intentar(cliente, direccion, f);
    if (r.fin == Fin::recibido) return std::move(r.cuerpo);
    if (r.fin == Fin::abandonar) return fallo(std::move(r.texto));
    ultimo = std::move(r.texto);
  }
  return fallo(texto_no_se_ha_podido_bajar(f.ruta, ultimo));
}

// The folders of one run. The documents folder and the folders below it
// (Lanzador, AddOns, an add-on's folder and the folders in it) are the
// player's: a link there is followed, as any program of the player would. The
// launcher's own work folders below Lanzador are never entered through a
// link, and a listed file that is a link is replaced as itself.
struct Carpetas {
  fs::path carpeta;  // the documents folder
  std::string nombre;
  fs::path destino;   // AddOns/<nombre>
  fs::path temporal;  // Lanzador/descargas/<nombre>
};

// Lanzador/descargas. Lanzador may be the player's link; descargas holds
// nothing but the downloads of runs, so whatever else stands there (a link, a
// file) is removed as itself and a real folder made.
Apertura abrir_descargas(int docs, SiFalta si_falta) {
  const Apertura lanzador = abrir_subcarpeta(docs, "Lanzador", si_falta, SiEnlace::seguir);
  if (!lanzador) return Apertura::fallida(lanzador.error());
  Apertura descargas = abrir_subcarpeta(lanzador.get(), "descargas", si_falta);
  if (!descargas && descargas.error() == ENOTDIR && si_falta == SiFalta::crear) {
    if (const auto f = borrar_arbol(lanzador.get(), "descargas")) return Apertura::fallida(f.error);
    descargas = abrir_subcarpeta(lanzador.get(), "descargas", si_falta);
  }
  return descargas;
}

// Removes `temporal` with everything in it (a link there goes as a link).
// Errors are ignored: what stays is removed again by the next run.
void quitar_temporal(const Carpetas& c) {
  const Apertura docs = abrir_carpeta(c.carpeta, SiFalta::fallar);
  if (!docs) return;
  const Apertura descargas = abrir_descargas(docs.get(), SiFalta::fallar);
  if (!descargas) return;
  (void)borrar_arbol(descargas.get(), c.nombre);  // what stays goes with the next run
}

// The folder of `ruta` below `temporal`, made as needed.
Apertura carpeta_de_bajada(const Carpetas& c, std::string_view ruta, SiFalta si_falta) {
  Apertura docs = abrir_carpeta(c.carpeta, si_falta);
  if (!docs) return docs;
  Apertura descargas = abrir_descargas(docs.get(), si_falta);
  if (!descargas) return descargas;
  return abrir_debajo(descargas.get(), ruta_local(c.nombre, ruta).parent_path(), si_falta);
}

Resultado<void> escribir_bajada(const Carpetas& c, const Fichero& f, const std::string& datos) {
  const fs::path p = ruta_local(c.temporal, f.ruta);
  const Apertura carpeta = carpeta_de_bajada(c, f.ruta, SiFalta::crear);
  if (!carpeta) return fallo(texto_no_se_puede_crear(texto_de_ruta(p.parent_path()), texto_de_errno(carpeta.error())));
  // `temporal` was emptied at the start of the run: the file is new. It
  // reaches the disk before it is placed, so that the registry never names a
  // file that a power cut leaves empty.
  const std::string hoja = ruta_local({}, f.ruta).filename();
  Apertura fd = abrir_en({carpeta.get(), hoja.c_str()}, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  int e = fd ? escribir_todo(fd.get(), datos.data(), datos.size()).error : fd.error();
  if (e == 0) e = asentar_abierto(fd.get()).error;
  if (e == 0) e = std::move(fd).tomar().cerrar().error;
  if (e != 0) return fallo(texto_no_se_puede_escribir(texto_de_ruta(p), texto_de_errno(e)));
  return {};
}

// Opens the folder that holds `ruta` below `destino`, making what is missing.
// Where a file of the previous version stands in the way of a folder (the
// new version turned that file into a folder), it goes now instead of after
// the placement: it is among the files the update deletes anyway.
Apertura carpeta_de_destino(int docs, const Carpetas& c, std::string_view ruta,
                            const std::unordered_set<std::string>& sobrantes) {
  Apertura actual = abrir_debajo(docs, fs::path(carpeta_de_addons) / c.nombre, SiFalta::crear, SiEnlace::seguir);
  std::size_t inicio = 0;
  for (std::size_t barra = ruta.find('/'); actual && barra != std::string_view::npos; barra = ruta.find('/', inicio)) {
    const std::string parte(ruta.substr(inicio, barra - inicio));
    Apertura siguiente = abrir_subcarpeta(actual.get(), parte, SiFalta::crear, SiEnlace::seguir);
    if (!siguiente && siguiente.error() == ENOTDIR && sobrantes.contains(std::string(ruta.substr(0, barra)))) {
      // One that cannot go fails the open below, which says why.
      (void)borrar_entrada_en({actual.get(), parte.c_str()});
      siguiente = abrir_subcarpeta(actual.get(), parte, SiFalta::crear, SiEnlace::seguir);
    }
    actual = std::move(siguiente);
    inicio = barra + 1;
  }
  return actual;
}

// True when everything below the folder `hoja` of the open folder `carpeta`
// is a folder or one of the files `debajo` (paths below it): nothing there
// is anyone else's.
bool solo_sobrantes(int carpeta, const std::string& hoja, const std::unordered_set<std::string>& debajo) {
  bool solo = true;
  Recorrido recorrido;
  recorrido.ante = [&](int, const char*, bool es_carpeta, const std::string& ruta, int&) {
    if (es_carpeta) return Ante::entrar;
    if (!debajo.contains(ruta.substr(hoja.size() + 1))) solo = false;
    return Ante::seguir;
  };
  return !recorrer_arbol(carpeta, hoja, recorrido) && solo;
}

// Moves the checked download of `f` to its place in `destino`, replacing the
// old copy (a link there goes as a link). Where the old entry is a folder
// holding only files of the previous version (the new version turned that
// folder into a file), those files and the folders they leave empty go
// first; a folder that still holds anything stays, and the placement fails
// saying so.
Resultado<void> colocar(int docs, const Carpetas& c, const Fichero& f,
                        const std::unordered_set<std::string>& sobrantes) {
  const Apertura carpeta = carpeta_de_destino(docs, c, f.ruta, sobrantes);
  if (!carpeta) {
    const fs::path padre = ruta_local(c.destino, f.ruta).parent_path();
    return fallo(texto_no_se_puede_crear(texto_de_ruta(padre), texto_de_errno(carpeta.error())));
  }
  const std::string hoja = ruta_local({}, f.ruta).filename();
  const EnCarpeta en{carpeta.get(), hoja.c_str()};
  if (ficha_en(en).es_carpeta()) {
    const std::string prefijo = f.ruta + "/";
    std::unordered_set<std::string> debajo;
    for (const std::string& s : sobrantes) {
      if (s.starts_with(prefijo)) debajo.insert(s.substr(prefijo.size()));
    }
    // Looked at before anything goes: a folder holding anything else (a file
    // of the player's, a link, something unreadable) keeps every file, the
    // previous version's too, which the registry still names.
    const auto no_puso = [&] {
      return fallo(texto_no_se_puede_colocar(
          f.ruta, addons::detalle::juntar({"la carpeta ", f.ruta, " tiene ficheros que no puso el lanzador"})));
    };
    if (!solo_sobrantes(carpeta.get(), hoja, debajo)) return no_puso();
    std::vector<std::string> rutas(debajo.begin(), debajo.end());
    if (!rutas.empty()) borrar_ficheros(carpeta.get(), hoja, rutas);
    // An empty folder holds nothing of anyone's.
    (void)borrar_carpeta_vacia_en(en);  // one that stays is told just below
    if (ficha_en(en).es_carpeta()) return no_puso();
  }
  (void)borrar_entrada_en(en);  // the placement below says what could not go

  const auto no_se_puede = [&](int e) { return fallo(texto_no_se_puede_colocar(f.ruta, texto_de_errno(e))); };
  const Apertura origen = carpeta_de_bajada(c, f.ruta, SiFalta::fallar);
  if (!origen) return no_se_puede(origen.error());
  // Across file systems (Lanzador may be a link to another disk) the checked
  // download is copied, flushed before the registry names it.
  const Puesta puesta = poner_regular({origen.get(), hoja.c_str()}, {carpeta.get(), hoja.c_str()}, Atajo::renombrar,
                                      CopiaPedida{f.bytes, 0644});
  if (puesta.fallo) return no_se_puede(puesta.fallo.error);
  return {};
}

// True when the file of `f` below `destino` (its folders followed where they
// are links) is a regular file itself, of the listed size and digest.
// Anything else (a link at the file, a FIFO, a device, a read error) is "not
// right"; the digest read never blocks.
bool fichero_bien(const fs::path& destino, const Fichero& f) {
  const Apertura raiz = abrir_carpeta(destino.parent_path(), SiFalta::fallar);
  if (!raiz) return false;
  const fs::path carpeta = ruta_local(destino.filename(), f.ruta).parent_path();
  const Apertura dentro = abrir_debajo(raiz.get(), carpeta, SiFalta::fallar, SiEnlace::seguir);
  if (!dentro) return false;
  // A size that already differs decides without reading the file.
  const std::string hoja = ruta_local({}, f.ruta).filename();
  if (!ficha_en({dentro.get(), hoja.c_str()}).es_regular_de(f.bytes)) return false;
  auto leido = sha256_de_fichero(ruta_local(destino, f.ruta), f.bytes);
  return leido && leido->bytes == f.bytes && leido->sha256 == f.sha256;
}

}  // namespace

std::optional<Fichero> primer_fichero_mal(const std::vector<Fichero>& ficheros, std::size_t* siguiente,
                                          const fs::path& destino) {
  while (*siguiente < ficheros.size()) {
    const Fichero& f = ficheros[(*siguiente)++];
    if (!fichero_bien(destino, f)) return f;
  }
  return std::nullopt;
}

bool no_visto(const std::unordered_set<std::string>& vistas, std::string_view ruta) {
  return !vistas.contains(minusculas_ascii(ruta));
}

Resultado<std::string> poner_addon(const Cliente& cliente, const url::Url& url_addons, const fs::path& carpeta,
                                   std::string_view nombre_pedido, const OpcionesAddon& opciones) {
  const std::string nombre(nombre_pedido);
  if (!nombre_de_addon_valido(nombre)) return fallo(texto_nombre_no_vale(nombre));

  if (url_addons.ruta_opaca()) return fallo("la URL del catálogo de addons no es válida");
  url::Url url_del_addon = url_addons;
  url_del_addon.anadir_segmento(nombre);

  const CatalogoAddons catalogo = TOVIRA_INTENTAR(bajar_catalogo_addons(cliente, url_del_addon));
  TOVIRA_ASEGURAR(comprobar_catalogo_addons(catalogo));
  const AddonPublicado* entrada = TOVIRA_INTENTAR(buscar_addon(catalogo, nombre));
  TOVIRA_ASEGURAR(validar_addon(*entrada));
  const url::Url url_objetos = TOVIRA_INTENTAR(url_addons.unir(catalogo.objetos));

  const Carpetas c{carpeta, nombre, carpeta / carpeta_de_addons / nombre, carpeta / "Lanzador" / "descargas" / nombre};
  // From the read of the registry to its save, no other copy of the launcher
  // changes it (nor this add-on's folder and downloads).
  const CerrojoDeRegistro cerrojo = TOVIRA_INTENTAR(tomar_registro(carpeta, SiFalta::crear));
  quitar_temporal(c);

  Registro registro = leer_registro(carpeta);
  const auto previo = registro.addons.find(nombre);

  std::vector<Fichero> falta;
  std::size_t siguiente = 0;
  while (auto f = primer_fichero_mal(entrada->ficheros, &siguiente, c.destino)) falta.push_back(std::move(*f));

  std::vector<std::string> sobrantes;
  if (previo != registro.addons.end()) {
    std::unordered_set<std::string> vistas;
    for (const Fichero& f : entrada->ficheros) vistas.insert(minusculas_ascii(f.ruta));
    for (const Fichero& f : previo->second.ficheros) {
      if (no_visto(vistas, f.ruta)) sobrantes.push_back(f.ruta);
    }
  }

  for (const Fichero& f : falta) {
    const url::Url direccion = TOVIRA_INTENTAR(url_objetos.unir(f.sha256));
    const std::string cuerpo = TOVIRA_INTENTAR(bajar_fichero(cliente, direccion, f, opciones));
    TOVIRA_ASEGURAR(escribir_bajada(c, f, cuerpo));
  }

  if (!falta.empty()) {
    const Apertura docs = abrir_carpeta(carpeta, SiFalta::fallar);
    if (!docs) return fallo(texto_no_se_puede_colocar(falta.front().ruta, texto_de_errno(docs.error())));
    const std::unordered_set<std::string> por_borrar(sobrantes.begin(), sobrantes.end());
    for (const Fichero& f : falta) TOVIRA_ASEGURAR(colocar(docs.get(), c, f, por_borrar));
  }
  if (const Apertura docs = abrir_carpeta(carpeta, SiFalta::fallar)) {
    borrar_ficheros(docs.get(), fs::path(carpeta_de_addons) / nombre, sobrantes);
  }
  // Every folder whose entries the run changed (where it placed or deleted
  // a file, the folders it made) is on the disk before the registry names
  // it; the files themselves were flushed when written.
  std::vector<std::string> cambiados = sobrantes;
  for (const Fichero& f : falta) cambiados.push_back(f.ruta);
  TOVIRA_ASEGURAR(asentar_carpetas_de(c.carpeta, c.destino, cambiados));
  quitar_temporal(c);

  registro.addons[nombre] = Puesto{entrada->version, entrada->ficheros};
  TOVIRA_ASEGURAR(guardar_registro(carpeta, registro));
  return entrada->version;
}

}  // namespace tovira
