// The page-side scripts of the host bridge. They run at document start, before
// any script of the page, under the page's content-security policy.
#include "contexto/contexto.h"

#include <string>

#include "comun/version_producto.h"

namespace tovira::configuracion {

std::string_view guion_del_puente() {
  // The channel and the JSON functions are captured now, so that nothing the
  // page replaces later changes how calls leave or how answers are read.
  static constexpr std::string_view antes_de_la_version = R"JS((() => {
  'use strict';
  if (window.tovira) return;
  const manejadores = window.webkit && window.webkit.messageHandlers;
  const canal = manejadores && manejadores.tovira;
  if (!canal) return;
  const enviar = canal.postMessage.bind(canal);
  const leer = JSON.parse;
  const escribir = JSON.stringify;
  const texto = (e) => (e instanceof Error ? String(e.message) : String(e));

  function invoke(orden, argumentos) {
    let mensaje;
    try {
      mensaje = escribir({orden: String(orden), argumentos: argumentos === undefined ? {} : argumentos});
    } catch (e) {
      return Promise.reject(texto(e));
    }
    return enviar(mensaje).then((respuesta) => leer(respuesta), (error) => { throw texto(error); });
  }

  const oyentes = new Map();
  let siguiente = 1;
  async function listen(evento, manejador) {
    const nombre = String(evento);
    const id = siguiente++;
    oyentes.set(id, {nombre, manejador});
    try {
      await invoke('plugin:event|listen', {event: nombre, handler: id});
    } catch (e) {
      oyentes.delete(id);
      throw e;
    }
    return () => {
      if (oyentes.delete(id)) invoke('plugin:event|unlisten', {event: nombre, eventId: id}).catch(() => {});
    };
  }

  function recibir(nombre, carga) {
    let payload;
    try { payload = leer(carga); } catch (e) { return; }
    for (const [id, oyente] of oyentes) {
      if (oyente.nombre !== nombre) continue;
      try { oyente.manejador({event: nombre, id, payload}); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }

  const puente = {};
  Object.defineProperty(puente, 'invoke', {value: invoke, enumerable: true});
  Object.defineProperty(puente, 'listen', {value: listen, enumerable: true});
  Object.defineProperty(puente, '__recibir', {value: recibir});
  Object.defineProperty(puente, 'version', {value: ')JS";
  // The running program's version, known without asking anything: the page
  // shows it before the update check (which waits on the network) answers.
  // A version text is digits, dots, letters and hyphens, so it needs no
  // escaping inside the quotes.
  static constexpr std::string_view tras_la_version = R"JS(', enumerable: true});
  Object.defineProperty(window, 'tovira', {value: puente, enumerable: true});
})();
)JS";
  static const std::string guion =
      std::string(antes_de_la_version) + std::string(version_del_producto) + std::string(tras_la_version);
  return guion;
}

std::string_view guion_del_actualizador() {
  static constexpr std::string_view guion = R"JS((() => {
  'use strict';
  const puente = window.tovira;
  if (!puente || puente.actualizador) return;
  const orden = (nombre) => (argumentos) => puente.invoke('plugin:updater|' + nombre, argumentos || {});
  Object.defineProperty(puente, 'actualizador', {
    value: Object.freeze({
      check: orden('check'),
      download: orden('download'),
      install: orden('install'),
      downloadAndInstall: orden('download_and_install'),
    }),
    enumerable: true,
  });
})();
)JS";
  return guion;
}

}  // namespace tovira::configuracion
