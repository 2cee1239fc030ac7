// instalar_juego, reparar_juego, desinstalar_juego and estado_juego: the
// commands around the installation engine. The dispatcher has taken the guard
// and cleared the cancel flag where these need it.
#include <cerrno>

#include <set>
#include <unordered_set>

#include "documentos/id_de_juego.h"
#include "comun/fichero.h"
#include "comun/texto.h"
#include "documentos/rutas.h"
#include "documentos/validar_indice.h"
#include "instalar/instalacion.h"
#include "instalar/instalado.h"
#include "instalar/progreso.h"
#include "instalar/reparacion.h"
#include "lanzador/catalogo.h"
#include "lanzador/ordenes.h"
#include "lanzador/documento_version.h"
#include "plataforma/procesos.h"

namespace tovira {

namespace {

// The build a command works on: the game's checked version document and its
// address, the base of the build's index and objects.
struct Publicada {
  Juego juego;
  VersionBajada version;
};

Resultado<Publicada> juego_publicado(Mando& m, const std::string& id) {
  Juego juego = TOVIRA_INTENTAR(buscar_juego(m.est, id));
  VersionBajada version = TOVIRA_INTENTAR(bajar_version(m.est, juego));
  return Publicada{std::move(juego), std::move(version)};
}

// The text of a removal of `que` that fails. The usual cause is the game
// itself: where a running program's files are locked the system refuses, and
// elsewhere the hold on the game folder does (plataforma::ReservaDeCarpeta).
std::string juego_abierto(std::string_view verbo, const std::filesystem::path& que, std::string_view causa) {
  return texto_juego_abierto(verbo, texto_de_ruta(que), causa);
}

}  // namespace

std::optional<ResumenInstalado> instalado_de(const std::filesystem::path& raiz, const std::string& id) {
  if (!id_de_juego_valido(id)) return std::nullopt;
  return leer_resumen_instalado(raiz, id);
}

Resultado<std::string> orden_instalar_juego(Mando& m, const std::string& id) {
  const Publicada publicada = TOVIRA_INTENTAR(juego_publicado(m, id));
  const VersionBajada& v = publicada.version;
  const url::Url direccion_indice = TOVIRA_INTENTAR(v.direccion.unir(v.version.indice));
  const Indice indice = TOVIRA_INTENTAR(bajar_indice(m.est.cliente, direccion_indice));
  TOVIRA_ASEGURAR(validar_indice(indice, &v.version));
  auto avisador = avisar_con_evento(m.app.eventos);
  const std::filesystem::path raiz = TOVIRA_INTENTAR(raiz_de_juegos());
  // The game folder the index names is this copy's until the install ends:
  // another launcher (a console run, another account's window) is refused
  // meanwhile, and refuses this one while it works there.
  CerrojoDeJuego cerrojo;  // an index whose game id breaks the rule is refused by the install
  if (id_de_juego_valido(indice.juego)) cerrojo = TOVIRA_INTENTAR(tomar_juego(raiz, indice.juego, SiFalta::crear));
  // A game may run meanwhile, from the installed version or any other: the
  // new version is built beside it, and the engine leaves an old version
  // folder that a program still runs from until it is free (the next
  // start-up, repair or install removes it). A reinstall of the version a
  // game runs from is refused by the engine's switch.
  const Ejecucion ejecucion{.cliente = m.est.cliente, .base = v.direccion, .cancelacion = m.est.cancelacion,
                            .opciones = m.descarga, .avisador = avisador};
  const Instalado instalado = TOVIRA_INTENTAR(instalar_version(raiz, indice, ejecucion));
  return escribir_compacto(instalado.codigo);
}

Resultado<std::string> orden_reparar_juego(Mando& m, const std::string& id) {
  const Publicada publicada = TOVIRA_INTENTAR(juego_publicado(m, id));
  auto avisador = avisar_con_evento(m.app.eventos);
  const std::filesystem::path raiz = TOVIRA_INTENTAR(raiz_de_juegos());
  const CerrojoDeJuego cerrojo = TOVIRA_INTENTAR(tomar_juego(raiz, id, SiFalta::fallar));
  // A repair deletes and fetches again files of the installed version only:
  // it is refused while a program runs from that version's folder (an old
  // build that runs after an update is no hindrance), and none starts from
  // it until the repair has ended.
  plataforma::ReservaDeCarpeta reserva;
  if (const auto instalado = instalado_de(raiz, id)) {
    const std::filesystem::path version = ruta_local(raiz / id, instalado->carpeta);
    if (auto en_uso = reserva.tomar(version)) {
      return fallo(juego_abierto("quitar", version, en_uso->causa) + plataforma::quien_la_usa(*en_uso));
    }
  }
  const Ejecucion ejecucion{.cliente = m.est.cliente, .base = publicada.version.direccion,
                            .cancelacion = m.est.cancelacion, .opciones = m.descarga, .avisador = avisador};
  auto rotos = reparar_version(raiz, id, ejecucion);
  reserva.soltar();
  // The old builds kept for a game that has ended since go now.
  quitar_versiones_viejas(raiz, id, cerrojo);
  if (!rotos) return fallo(std::move(rotos).error());
  return escribir_compacto(*rotos);
}

Resultado<std::string> orden_desinstalar_juego(Mando&, const std::string& id) {
  if (!id_de_juego_valido(id)) return fallo(texto_no_hay_juego(id));
  const std::filesystem::path raiz = TOVIRA_INTENTAR(raiz_de_juegos());
  const std::filesystem::path carpeta = raiz / id;
  const CerrojoDeJuego cerrojo = TOVIRA_INTENTAR(tomar_juego(raiz, id, SiFalta::fallar));
  std::error_code error;
  if (!std::filesystem::exists(carpeta, error)) return respuesta_nula();
  // Asked of the system, so a game counts however it was started: by this
  // launcher before it was started again, or as the child of a start script
  // that has ended.
  plataforma::ReservaDeCarpeta reserva;
  if (auto en_uso = reserva.tomar(carpeta)) {
    return fallo(juego_abierto("borrar", carpeta, en_uso->causa) + plataforma::quien_la_usa(*en_uso));
  }
  const auto no_se_puede = [&](int e) { return fallo(juego_abierto("borrar", carpeta, texto_de_errno(e))); };
  // As itself at any depth, links unfollowed: nothing outside the game's
  // folder goes with it, however deep the tree.
  const Apertura en_raiz = abrir_carpeta(raiz, SiFalta::fallar);
  if (!en_raiz) return no_se_puede(en_raiz.error());
  // The record goes first, and its removal is on the disk before any file
  // of the build goes: a power cut can leave a half-removed build, never a
  // record that names one.
  if (const Apertura en_juego = abrir_subcarpeta(en_raiz.get(), id, SiFalta::fallar)) {
    const std::string registro(fichero_instalado);
    if (const auto f = borrar_entrada_en({en_juego.get(), registro.c_str()}); !f) {
      if (const auto g = asentar_abierto(en_juego.get())) return no_se_puede(g.error);
    } else if (f.error != ENOENT) {
      return no_se_puede(f.error);
    }
  }
  if (const auto f = borrar_arbol(en_raiz.get(), id)) return no_se_puede(f.error);
  if (const auto f = asentar_abierto(en_raiz.get())) return no_se_puede(f.error);
  return respuesta_nula();
}

namespace {

// Bytes an update still has to fetch: the distinct contents of the new index
// that the installed build does not have.
std::uint64_t bytes_que_faltan(const Indice& nuevo, const Indice& instalado) {
  std::uint64_t total = 0;
  std::unordered_set<std::string> vistos;
  for (const FicheroConOrigen& entrada : plan_de_copias(nuevo.ficheros, &instalado, {})) {
    if (entrada.origen) continue;
    if (vistos.insert(entrada.fichero.sha256).second) total += entrada.fichero.bytes;
  }
  return total;
}

}  // namespace

const esquema::Estructura& esquema_de(const EstadoJuego*) {
  using esquema::requerido;
  static const esquema::Estructura e("EstadoJuego", {
      requerido<&EstadoJuego::instalado>("instalado"),
      requerido<&EstadoJuego::contenido>("contenido"),
      requerido<&EstadoJuego::publicado>("publicado"),
      requerido<&EstadoJuego::minimo>("minimo"),
      requerido<&EstadoJuego::contenido_publicado>("contenido_publicado"),
      requerido<&EstadoJuego::notas>("notas"),
      requerido<&EstadoJuego::bytes>("bytes"),
      requerido<&EstadoJuego::actualizar>("actualizar"),
      requerido<&EstadoJuego::obligatoria>("obligatoria"),
      requerido<&EstadoJuego::carpeta>("carpeta"),
      requerido<&EstadoJuego::error>("error"),
  });
  return e;
}

Resultado<std::string> orden_estado_juego(Mando& m, const std::string& id) {
  const std::filesystem::path raiz = TOVIRA_INTENTAR(raiz_de_juegos());
  const auto inst = instalado_de(raiz, id);

  EstadoJuego estado{.carpeta = texto_de_ruta(raiz / id)};
  if (inst) {
    estado.instalado = inst->codigo;
    estado.contenido = inst->contenido;
  }

  const Juego juego = TOVIRA_INTENTAR(buscar_juego(m.est, id));
  auto version = bajar_version(m.est, juego);
  if (!version) {
    estado.error = std::move(version).error();
    return escribir_compacto(estado);
  }
  const VersionPublicada& publicada = version->version;
  estado.publicado = publicada.codigo;
  estado.minimo = publicada.minimo;
  estado.contenido_publicado = publicada.contenido;
  estado.notas = publicada.notas;

  if (!inst) {
    estado.bytes = publicada.bytes;
    return escribir_compacto(estado);
  }
  if (publicada.codigo <= inst->codigo) return escribir_compacto(estado);

  estado.actualizar = true;
  estado.obligatoria = inst->codigo < publicada.minimo;
  auto direccion_indice = version->direccion.unir(publicada.indice);
  if (!direccion_indice) return escribir_compacto(estado);
  auto nuevo = bajar_indice(m.est.cliente, *direccion_indice);
  if (!nuevo) return escribir_compacto(estado);
  // Only the size of an update needs the installed build's files: read and
  // checked whole here, once. A list that fails its check keeps nothing.
  const auto entero = leer_instalado(raiz, id);
  estado.bytes = bytes_que_faltan(*nuevo, entero ? entero->indice : Indice{});
  return escribir_compacto(estado);
}

}  // namespace tovira
