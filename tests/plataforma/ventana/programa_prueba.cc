// The window shell with a stand-in dispatcher, for the tests under Xvfb.
//
//   programa_prueba [--pagina real|prueba|orden] [--minimizar-al-informar]
//                   [--despachador prueba|real] [--sonda]
//
// Prints one line per thing the tests wait for: "ORDEN {name} {args}" for
// every call, "INFORME {json}" when the test page reports, "MINIMIZADA",
// "OTRA_INSTANCIA {args}", and "FIN {code}" when the shell returns.
//
// With "--despachador real" every call but "informar" goes to the launcher's
// own dispatcher, wired as the program wires it, over an Estado whose
// catalogue address comes from TOVIRA_CATALOGO.
//
// With "--sonda" a script of the test's own runs beside the page (injected
// as the bridge's scripts are): it waits until the page has painted the
// library with its answers, reports what it shows ("INFORME" with "vista"
// "biblioteca"), then opens the add-on drawer and reports its cards once
// they are painted ("vista" "addons"). Each report is answered only when a
// line arrives on standard input, so the test takes its picture of exactly
// that state first; the line is the answer (JSON), and {"actualizar":true}
// to the drawer's report has the probe start the game's update, report its
// progress once the bar is midway ("progreso"), cancel it and report the
// panel once it says what the cancelled download keeps ("cancelada").
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contexto/hilo_de_contexto.h"
#include "lanzador/despachador.h"
#include "plataforma/ventana/aplicacion_gtk.h"

namespace tovira::pruebas {
configuracion::RecursosDePagina recursos_de_prueba();
configuracion::RecursosDePagina recursos_de_orden();
}

namespace {

using tovira::plataforma::Respuesta;
namespace escritorio = tovira::plataforma::escritorio;

std::mutex salida;

// It follows the updater's script in one text, hence the leading ";".
constexpr std::string_view sonda = R"JS(
;(() => {
  const $ = (id) => document.getElementById(id);
  const texto = (e) => (e ? e.textContent : null);
  const visible = (e) => !!e && !e.classList.contains('oculto');
  const hasta = (condicion) => new Promise((listo) => {
    const mirar = () => (condicion() ? listo() : setTimeout(mirar, 100));
    mirar();
  });
  // Two frames: what the DOM holds is on the screen.
  const pintado = () => new Promise((listo) => requestAnimationFrame(() => requestAnimationFrame(listo)));
  const informar = (datos) => window.tovira.invoke('informar', datos);
  document.addEventListener('DOMContentLoaded', async () => {
    try {
      await hasta(() => {
        const servidor = texto($('linea-servidor')) || '';
        return document.querySelector('.juego-boton') && $('principal') && !$('principal').disabled &&
               servidor !== '' && !servidor.startsWith('Comprobando');
      });
      await pintado();
      await informar({
        vista: 'biblioteca',
        juegos: [...document.querySelectorAll('.juego-nombre')].map(texto),
        servidor: texto($('linea-servidor')),
        principal: texto($('principal')),
        version: texto($('linea-version')),
        notas: visible($('notas')) ? texto($('notas')) : null,
        aviso: visible($('aviso')) ? texto($('aviso')) : null,
        verAddons: visible($('ver-addons')),
      });
      $('ver-addons').click();
      await hasta(() => $('lista-addons').querySelector('.addon, .nota'));
      await pintado();
      const seguir = await informar({
        vista: 'addons',
        tarjetas: [...$('lista-addons').querySelectorAll('.addon')].map((a) => ({
          titulo: texto(a.querySelector('.addon-nombre')),
          dato: texto(a.querySelector('.addon-dato')),
          etiqueta: texto(a.querySelector('.etiqueta')),
          accion: texto(a.querySelector('.boton-peq')),
        })),
        notas: [...$('lista-addons').querySelectorAll('.nota')].map(texto),
      });
      if (!(seguir && seguir.actualizar)) return;
      // The update running, then cancelled.
      $('cerrar-addons').click();
      $('principal').click();
      // Midway: the bar at least at 40 %, the speed and time left on show.
      const acabada = () => !visible($('progreso'));
      const ancho = () => parseFloat($('barra-lleno').style.width) || 0;
      await hasta(() => (ancho() >= 40 && /quedan/.test(texto($('progreso-texto')) || '')) || acabada());
      await pintado();
      await informar({ vista: 'progreso', progreso: texto($('progreso-texto')), ancho: ancho(),
                       cancelar: visible($('cancelar')) });
      $('cancelar').click();
      await hasta(() => acabada() && !$('principal').disabled && visible($('aviso')));
      await pintado();
      await informar({ vista: 'cancelada', principal: texto($('principal')),
                       aviso: visible($('aviso')) ? texto($('aviso')) : null });
    } catch (e) {
      informar({ vista: 'error', error: String(e) });
    }
  });
})();
)JS";

void decir(const std::string& linea) {
  std::lock_guard<std::mutex> l(salida);
  std::cout << linea << std::endl;
}

tovira::url::Url direccion(const char* variable, const char* por_defecto) {
  const char* valor = std::getenv(variable);
  if (valor != nullptr) {
    if (auto d = tovira::url::Url::analizar(valor)) return *d;
  }
  return *tovira::url::Url::analizar(por_defecto);
}

// The launcher's dispatcher over a state of its own; "informar" stays with
// the test, as the program's hook keeps "Command {} not found" for itself.
int con_despachador_real(tovira::configuracion::ContextoGenerado contexto,
                         std::shared_ptr<escritorio::AplicacionGtk> aplicacion,
                         tovira::plataforma::OtraInstancia otra, bool con_sonda) {
  auto cliente = tovira::crear_cliente_http();
  if (!cliente) {
    decir("CLIENTE " + cliente.error());
    return 1;
  }
  tovira::Estado est{direccion("TOVIRA_CATALOGO", "http://127.0.0.1:9/catalogo.json"),
                     direccion("TOVIRA_ADDONS", "http://127.0.0.1:9/api/addons"), *cliente};
  tovira::Mando mando{est, tovira::EnlaceConVentana{aplicacion, aplicacion}};
  return aplicacion->ejecutar(
      std::move(contexto),
      [&mando, con_sonda](std::string_view nombre, std::string_view argumentos, Respuesta r) {
        decir("ORDEN " + std::string(nombre) + " " + std::string(argumentos));
        if (nombre == "informar") {
          decir("INFORME " + std::string(argumentos));
          if (!con_sonda) {
            r.resolver("null");
            return;
          }
          // The process may end while this waits; nothing joins it.
          std::thread([r] {
            std::string linea;
            std::getline(std::cin, linea);
            r.resolver(linea.empty() ? "null" : linea);
          }).detach();
        } else if (!tovira::despachar_orden(mando, nombre, argumentos, r)) {
          r.rechazar(tovira::plataforma::orden_no_encontrada(nombre));
        }
      },
      std::move(otra));
}

}  // namespace

int main(int argc, char** argv) {
  std::string pagina = "prueba";
  bool minimizar = false;
  bool despachador_real = false;
  bool con_sonda = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pagina") == 0 && i + 1 < argc) pagina = argv[++i];
    if (std::strcmp(argv[i], "--minimizar-al-informar") == 0) minimizar = true;
    if (std::strcmp(argv[i], "--sonda") == 0) con_sonda = true;
    if (std::strcmp(argv[i], "--despachador") == 0 && i + 1 < argc) despachador_real = std::strcmp(argv[++i], "real") == 0;
  }

  auto contexto = tovira::configuracion::construir_contexto(
      pagina == "real"    ? tovira::configuracion::recursos_incrustados()
      : pagina == "orden" ? tovira::pruebas::recursos_de_orden()
                          : tovira::pruebas::recursos_de_prueba());
  auto aplicacion = std::make_shared<escritorio::AplicacionGtk>();
  std::weak_ptr<escritorio::AplicacionGtk> debil = aplicacion;

  // Calls of the launcher's commands stay unanswered here, as while a task runs.
  static const std::set<std::string> del_lanzador = {
      "ver_catalogo", "estado_juego", "servidor", "instalar_juego", "reparar_juego", "cancelar",
      "desinstalar_juego", "jugar", "abrir_carpeta", "abrir_web", "actualizar_lanzador", "ver_addons",
      "instalar_addon", "quitar_addon", "abrir_carpeta_addons"};
  auto pendientes = std::make_shared<std::vector<Respuesta>>();
  std::vector<std::thread> hilos;

  escritorio::Despachador despachar = [&, debil, pendientes](std::string_view nombre, std::string_view argumentos,
                                                             Respuesta r) {
    decir("ORDEN " + std::string(nombre) + " " + std::string(argumentos));
    if (nombre == "eco") {
      r.resolver(std::string(argumentos));
    } else if (nombre == "orden_de_claves") {
      r.resolver(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
    } else if (nombre == "tarde") {
      hilos.emplace_back([r] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.resolver(R"({"tarde":true})");
      });
    } else if (nombre == "fallar") {
      hilos.emplace_back([r] { r.rechazar("fallo de prueba «x»"); });
    } else if (nombre == "emitir") {
      hilos.emplace_back([r, debil] {
        if (auto a = debil.lock()) {
          auto hecho = a->emitir("progreso", R"({"juego":"selmora","fase":"descargando","hecho":5,"total":10})");
          if (!hecho) {
            r.rechazar(hecho.error());
            return;
          }
        }
        r.resolver("null");
      });
    } else if (nombre == "informar") {
      decir("INFORME " + std::string(argumentos));
      r.resolver("null");
      if (minimizar) {
        if (auto a = debil.lock()) {
          if (auto v = a->ventana("principal")) {
            v->minimizar();
            decir("MINIMIZADA");
          }
        }
      }
    } else if (nombre == "lanzador") {
      r.resolver(R"({"version":"0.1.3","nueva":null,"notas":null})");
    } else if (del_lanzador.contains(std::string(nombre))) {
      pendientes->push_back(std::move(r));
    } else {
      r.rechazar(tovira::plataforma::orden_no_encontrada(nombre));
    }
  };

  tovira::plataforma::OtraInstancia otra = [](tovira::plataforma::Aplicacion& app, std::vector<std::string> args,
                                              std::string) {
    std::string linea = "OTRA_INSTANCIA";
    for (const std::string& a : args) linea += " " + a;
    decir(linea);
    if (auto v = app.ventana("principal")) {
      v->desminimizar();
      v->mostrar();
      v->enfocar();
    }
  };
  if (con_sonda) contexto.guiones_del_puente.back() += sonda;
  if (despachador_real) return con_despachador_real(std::move(contexto), aplicacion, std::move(otra), con_sonda);

  // Sent before the window exists: it must wait for the page and reach the
  // listener that the page's script attaches while the document loads.
  if (auto hecho = aplicacion->emitir("progreso", R"({"temprano":true})"); !hecho) decir("EMITIR " + hecho.error());

  int codigo = aplicacion->ejecutar(std::move(contexto), despachar, otra);
  for (std::thread& h : hilos) h.join();
  decir("FIN " + std::to_string(codigo));
  return codigo;
}
