'use strict';
// Exercises the bridge from the page side and reports everything in one call.
const violaciones = [];
document.addEventListener('securitypolicyviolation', (e) => violaciones.push(e.violatedDirective));
// Attached while the document loads: events the host sent before the page
// was ready arrive here once it is.
const tempranos = [];
window.tovira.listen('progreso', (e) => tempranos.push(e.payload));

async function rechazo(promesa) {
  try {
    await promesa;
    return null;
  } catch (e) {
    return e;
  }
}

async function escenario() {
  const { invoke, listen } = window.tovira;
  const r = {};
  r.guionEnLinea = window.guionEnLinea === true;
  r.fondo = getComputedStyle(document.body).backgroundColor;
  r.eco = await invoke('eco', { id: 'selmora', n: 1, lista: [true, null, 'ñ→'] });
  r.claves = Object.keys(await invoke('orden_de_claves'));
  r.tarde = await invoke('tarde');
  r.fallar = await rechazo(invoke('fallar'));
  r.desconocida = await rechazo(invoke('no_existe', {}));
  r.acl = await rechazo(invoke('plugin:window|set_title', { title: 'x' }));
  r.actualizador = await rechazo(window.tovira.actualizador.check());
  r.concedidaSinServicio = await rechazo(invoke('plugin:app|version'));
  const recibido = new Promise((resolver) => {
    listen('progreso', (evento) => resolver({ event: evento.event, payload: evento.payload })).then(
      () => invoke('emitir'),
    );
  });
  r.progreso = await recibido;
  const soltar = await listen('otro', () => {});
  r.soltar = typeof soltar;
  soltar();
  r.puenteFijo = (() => {
    try {
      window.tovira = null;
    } catch (e) {
      /* strict mode refuses the write */
    }
    return typeof window.tovira.invoke;
  })();
  r.violaciones = violaciones;
  r.tempranos = tempranos;
  document.getElementById('estado').textContent = 'listo';
  await invoke('informar', r);
}

document.addEventListener('DOMContentLoaded', () => {
  escenario().catch((e) => window.tovira.invoke('informar', { error: String(e) }));
});
