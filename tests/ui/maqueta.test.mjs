// The layout at the window's smallest and default sizes: no text of the action
// panel, its notice or an add-on card leaves its box or the window, and labels
// stay on one line. Boxes are compared, not pixels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { esperar } from './banco.mjs';
import { SIN_INSTALAR, tablaBase, conPagina, panel } from './comun.mjs';

const SHA = '3f2a9c41d7e0b6a85c19f4e2d03b7a6c58e1f9d2046b3a7c5e8d1f0a2b4c6e8d';
// A failed download as the host words it: the object's whole address, with no
// place to break a line.
const FALLO_LARGO = 'no se ha podido bajar datos/mundo.pak (el servidor contesta 404 a ' +
  'https://www.toviragames.com/descargas/escritorio/objetos/3f/' + SHA + ')';

const VISTA = {
  carpeta: '/docs/AddOns',
  catalogo: [
    { nombre: 'MapaGrande', titulo: 'Mapa grande del mundo', resumen: 'Un mapa que se ve entero.', autor: 'ana',
      version: '2.4.1', interfaz: 110000, actualizado: '', descargas: 0, bytes: 10, ficha: 'https://ficha.test/m',
      ficheros: [] },
  ],
  // Placed by hand and in the catalogue: the "A mano" label beside the wide "Usar el del catálogo".
  instalados: [{ nombre: 'mapagrande', titulo: 'x', version: '', notas: '', del_lanzador: false }],
  error: null,
};

// Every way a text of `selectores` leaves its box, the window, or (for labels
// and buttons) its single line. Runs in the page.
function desbordes(selectores) {
  const fallos = [];
  const holgura = 0.5;
  const dentro = (r, caja) => r.left >= caja.left - holgura && r.right <= caja.right + holgura &&
    r.top >= caja.top - holgura && r.bottom <= caja.bottom + holgura;
  const ventana = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  const corto = (t) => '«' + t.trim().slice(0, 30) + '»';
  for (const selector of selectores) {
    for (const caja of document.querySelectorAll(selector)) {
      if (!caja.getClientRects().length) continue;  // not shown
      const borde = caja.getBoundingClientRect();
      if (!dentro(borde, ventana)) fallos.push(selector + ' sale de la ventana');
      if (caja.scrollWidth > caja.clientWidth) fallos.push(selector + ' desborda a lo ancho');
      const textos = document.createTreeWalker(caja, NodeFilter.SHOW_TEXT);
      for (let n = textos.nextNode(); n; n = textos.nextNode()) {
        if (!n.textContent.trim()) continue;
        const rango = document.createRange();
        rango.selectNodeContents(n);
        const trozos = [...rango.getClientRects()].filter((r) => r.width > 0);
        if (trozos.some((r) => !dentro(r, borde))) fallos.push(corto(n.textContent) + ' sale de ' + selector);
        if (trozos.some((r) => !dentro(r, ventana))) fallos.push(corto(n.textContent) + ' sale de la ventana');
        const lineas = new Set(trozos.map((r) => Math.round(r.top)));
        if (n.parentElement.closest('.etiqueta, button') && lineas.size > 1) {
          fallos.push(corto(n.textContent) + ' ocupa ' + lineas.size + ' líneas');
        }
      }
    }
  }
  return fallos;
}

for (const [ancho, alto] of [[940, 580], [1180, 700]]) {
  test(`a ${ancho}×${alto} ningún texto del panel, del aviso ni de las tarjetas se sale`, async () => {
    await conPagina(tablaBase({
      estado_juego: { valor: SIN_INSTALAR }, instalar_juego: { error: FALLO_LARGO }, ver_addons: { valor: VISTA },
    }), async (p) => {
      await p.pagina.setViewportSize({ width: ancho, height: alto });
      await esperar(async () => (await panel(p)).boton === 'Instalar', 'panel');
      // The failed install leaves its text in the notice.
      await p.pagina.locator('#principal').click();
      await esperar(async () => (await panel(p)).aviso === FALLO_LARGO, 'aviso del fallo');
      await p.pagina.locator('#ver-addons').click();
      await esperar(() => p.pagina.evaluate(() => document.querySelectorAll('.addon .etiqueta').length === 1), 'tarjeta');
      assert.equal(await p.texto('.addon .etiqueta'), 'A mano');
      await p.pagina.evaluate(() => document.fonts.ready);
      assert.deepEqual(await p.pagina.evaluate(desbordes, ['#aviso', '.panel', '.addon']), []);
    });
  });
}
