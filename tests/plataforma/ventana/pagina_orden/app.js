'use strict';
// Calls the launcher's own commands through the bridge and reports every
// outcome in one call; the test compares them with what the host served.

async function desenlace(promesa) {
  try {
    return { valor: await promesa };
  } catch (e) {
    return { error: e };
  }
}

async function escenario() {
  const { invoke } = window.tovira;
  const r = {};
  // Two calls at once: the catalogue is fetched once and then kept.
  const [primero, segundo] = await Promise.all([
    desenlace(invoke('ver_catalogo')),
    desenlace(invoke('ver_catalogo', {})),
  ]);
  r.catalogo = primero;
  r.catalogoOtraVez = segundo;
  r.servidor = await desenlace(invoke('servidor', { id: 'selmora' }));
  r.sinMundo = await desenlace(invoke('servidor', { id: 'sin-mundo' }));
  r.ajeno = await desenlace(invoke('servidor', { id: 'ajeno' }));
  r.desconocida = await desenlace(invoke('no_existe', {}));
  r.mayusculas = await desenlace(invoke('VER_CATALOGO'));
  r.sinId = await desenlace(invoke('estado_juego', {}));
  r.urlNoTexto = await desenlace(invoke('abrir_web', { url: 5 }));
  document.getElementById('estado').textContent = 'listo';
  await invoke('informar', r);
}

document.addEventListener('DOMContentLoaded', () => {
  escenario().catch((e) => window.tovira.invoke('informar', { error: String(e) }));
});
