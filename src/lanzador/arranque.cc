#include "lanzador/arranque.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "actualizar/actualizador.h"
#include "contexto/hilo_de_contexto.h"
#include "contexto/recursos.h"
#include "instalar/instalacion.h"
#include "instalar/instalado.h"
#include "lanzador/despachador.h"
#include "lanzador/prueba_addon.h"
#include "lanzador/prueba_instalar.h"
#include "plataforma/entorno.h"
#include "plataforma/ventana/aplicacion_gtk.h"

#ifndef TOVIRA_SERVIDOR_WEB
#error "TOVIRA_SERVIDOR_WEB (the maker's web host) is a build setting"
#endif

namespace tovira {

namespace {

url::Url fija(const std::string& texto) {
  auto direccion = url::Url::analizar(texto);
  if (!direccion) {
    std::fprintf(stderr, "dirección incorporada no válida %s: %s\n", texto.c_str(), direccion.error().c_str());
    std::abort();
  }
  return *direccion;
}

// Process-wide dispositions: set while the process has one thread, so that
// no thread starts with another view of them.
void ignorar_senales_de_escritura() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

// Called in the running copy when the program is started again: brings the
// main window back to the front. The second copy's arguments are ignored.
void otra_instancia(plataforma::Aplicacion& app, std::vector<std::string>, std::string) {
  auto ventana = app.ventana(etiqueta_ventana_principal);
  if (!ventana) return;
  ventana->desminimizar();
  ventana->mostrar();
  ventana->enfocar();
}

}  // namespace

url::Url direccion_catalogo_por_defecto() {
  return fija(std::string(TOVIRA_SERVIDOR_WEB) + ruta_publicada(fichero_catalogo));
}
url::Url direccion_addons_por_defecto() { return fija(TOVIRA_SERVIDOR_WEB "/api/addons"); }

url::Url direccion_de_entorno(const char* variable, const url::Url& por_defecto) {
  if (auto valor = plataforma::leer_variable(variable)) {
    if (auto direccion = url::Url::analizar(*valor)) return *direccion;
  }
  return por_defecto;
}

Eleccion elegir_modo(const std::vector<std::string>& argumentos) {
  for (const Modo modo : {Modo::prueba_instalar, Modo::prueba_addon}) {
    const std::string_view interruptor = modo == Modo::prueba_instalar ? "--prueba-instalar" : "--prueba-addon";
    for (std::size_t i = 0; i < argumentos.size(); ++i) {
      if (argumentos[i] != interruptor) continue;
      Eleccion eleccion{modo, std::nullopt};
      if (i + 1 < argumentos.size()) eleccion.argumento = argumentos[i + 1];
      return eleccion;
    }
  }
  return {};
}

int arrancar(int argc, char** argv) {
  return lanzador::detalle::arrancar(argc, argv, [] { return crear_cliente_http(); });
}

int lanzador::detalle::arrancar(int argc, char** argv, const FabricaDeCliente& crear_cliente) {
  ignorar_senales_de_escritura();
  const url::Url catalogo = direccion_de_entorno("TOVIRA_CATALOGO", direccion_catalogo_por_defecto());
  const url::Url addons = direccion_de_entorno("TOVIRA_ADDONS", direccion_addons_por_defecto());
  const std::vector<std::string> argumentos(argv, argv + argc);
  const Eleccion eleccion = elegir_modo(argumentos);

  auto cliente = crear_cliente();
  if (!cliente) configuracion::parar_arranque(cliente.error());
  Estado est{catalogo, addons, *cliente};

  switch (eleccion.modo) {
    case Modo::prueba_instalar:
      return prueba_instalar(est, juego_de_prueba(eleccion.argumento));
    case Modo::prueba_addon:
      return prueba_addon(est, addon_de_prueba(eleccion.argumento));
    case Modo::ventana:
      break;
  }

  actualizar::quitar_temporales_viejos();
  auto aplicacion = std::make_shared<plataforma::escritorio::AplicacionGtk>();
  Mando mando{est, EnlaceConVentana{aplicacion, aplicacion}};
  auto contexto = configuracion::construir_contexto(configuracion::recursos_incrustados());
  // The updater takes its address, key and mode from the generated configuration.
  if (auto complemento = contexto.configuracion.complementos.find("updater");
      complemento != contexto.configuracion.complementos.end()) {
    if (auto ajustes = actualizar::ajustes_de_configuracion(complemento->second)) {
      actualizar::registrar(std::move(*ajustes));
    }
  }
  const int codigo = aplicacion->ejecutar(
      std::move(contexto),
      [&mando](std::string_view nombre, std::string_view argumentos_json, plataforma::Respuesta respuesta) {
        if (!despachar_orden(mando, nombre, argumentos_json, respuesta)) {
          respuesta.rechazar(plataforma::orden_no_encontrada(nombre));
        }
      },
      otra_instancia,
      [] {
        // A switch of a game's version cut between its two renames (a crash,
        // on a file system without an exchange of folders) is finished before
        // the page asks what is installed, and the old builds kept for games
        // that have ended since go; a game that another launcher (a console
        // run, another account) is working on is left to it.
        if (const auto raiz = raiz_de_juegos()) ordenar_al_arrancar(*raiz);
      });
  // Closing the window ends the program: running commands are cancelled and
  // not waited for. An install resumes from its work folder on the next run,
  // and every record is replaced by rename, so nothing half-written remains.
  cancelar(est);
  std::fflush(nullptr);
  std::_Exit(codigo);
}

}  // namespace tovira
