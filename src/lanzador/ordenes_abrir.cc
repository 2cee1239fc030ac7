// jugar, abrir_carpeta and abrir_web: handing a game, a folder or a web page
// over to the system, never waiting for it.
#include "documentos/id_de_juego.h"
#include "comun/texto.h"
#include "documentos/rutas.h"
#include "instalar/instalado.h"
#include "lanzador/catalogo.h"
#include "lanzador/ordenes.h"
#include "plataforma/procesos.h"

namespace tovira {

// Returning null when the binding has no application lets callers test the result and skip window
// actions, as orden_jugar does before minimizing.
std::shared_ptr<plataforma::Ventana> ventana_principal(const EnlaceConVentana& app) {
  if (!app.aplicacion) return nullptr;
  return app.aplicacion->ventana(etiqueta_ventana_principal);
}

// create_directories also succeeds when the folder already exists, so both cases reach the
// explorer; the error_code overload turns a failed creation into a returned failure text, and the
// explorer is then never asked.
Resultado<std::string> crear_y_abrir_carpeta(const std::filesystem::path& carpeta) {
  std::error_code error;
  std::filesystem::create_directories(carpeta, error);
  if (error) return fallo(error.message());
  TOVIRA_ASEGURAR(plataforma::abrir_con_explorador(texto_de_ruta(carpeta)));
  return respuesta_nula();
}

Resultado<std::string> orden_jugar(Mando& m, const std::string& id) {
  const std::filesystem::path raiz = TOVIRA_INTENTAR(raiz_de_juegos());
  // The installed record comes first: a game that is not installed is said so
  // without any fetch.
  auto inst = instalado_de(raiz, id);
  if (!inst) return fallo(texto_no_instalado());
  const Juego juego = TOVIRA_INTENTAR(buscar_juego(m.est, id));

  // The folder is resolved from the record under raiz/id and the executable under that folder; the
  // folder is also the working directory given to the started program.
  const auto carpeta = ruta_local(raiz / id, inst->carpeta);
  const auto ejecutable = ruta_local(carpeta, inst->ejecutable);
  if (auto iniciado = plataforma::iniciar_programa(ejecutable, juego.argumentos, carpeta); !iniciado) {
    return fallo(texto_no_se_puede("abrir", texto_de_ruta(ejecutable), iniciado.error()));
  }
  // The window is minimized only after a successful start; a failed start has already returned
  // with the window untouched, and nothing waits for the game.
  if (auto ventana = ventana_principal(m.app)) ventana->minimizar();
  return respuesta_nula();
}

Resultado<std::string> orden_abrir_carpeta(Mando&, const std::string& id) {
  // The explicit check is needed because raiz / id is built even when nothing is installed;
  // leer_resumen_instalado is called directly here, not through instalado_de.
  if (!id_de_juego_valido(id)) return fallo(texto_no_hay_juego(id));
  const std::filesystem::path raiz = TOVIRA_INTENTAR(raiz_de_juegos());
  std::filesystem::path carpeta = raiz / id;
  // Without an installed summary the game's base folder is opened (and created); with one, the
  // installed version's folder.
  if (auto inst = leer_resumen_instalado(raiz, id)) carpeta = ruta_local(carpeta, inst->carpeta);
  return crear_y_abrir_carpeta(carpeta);
}

Resultado<std::string> orden_abrir_web(Mando&, const std::string& texto) {
  const url::Url direccion = TOVIRA_INTENTAR(url::Url::analizar(texto));
  // Any other scheme is refused before the system sees it, and the text handed on is the parsed
  // address's, not the raw argument.
  if (direccion.esquema() != "https") return fallo("solo se abren páginas https");
  TOVIRA_ASEGURAR(plataforma::abrir_con_explorador(direccion.texto()));
  return respuesta_nula();
}

}  // namespace tovira
