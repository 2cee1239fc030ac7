// The add-on drawer: its list, search, tasks with their own guard and the removal's second click.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { esperar } from './banco.mjs';
import { CATALOGO, SELMORA, tablaBase, conPagina, panel } from './comun.mjs';

const publicado = (nombre, extra = {}) => ({
  nombre, titulo: 'T-' + nombre, resumen: '', autor: 'ana', version: '1.0', interfaz: 110000, actualizado: '',
  descargas: 0, bytes: 10, ficha: '', ficheros: [], ...extra,
});
const puesto = (nombre, extra = {}) => ({
  nombre, titulo: 'P-' + nombre, version: '1.0', notas: '', del_lanzador: true, ...extra,
});

// One row per card kind.
const VISTA = {
  carpeta: '/docs/AddOns',
  catalogo: [
    publicado('Nuevo', { resumen: 'Mapa <b>grande</b>', ficha: 'https://ficha.test/nuevo' }),
    publicado('Amano', { ficha: 'HTTPS://ficha.test/x' }),
    publicado('Actual', { ficha: 'http://ficha.test/actual', autor: 'bea' }),
    publicado('Viejo', { version: '1.0.0', ficha: 'https://ficha.test/viejo' }),
    publicado('Vacio', { version: '2' }),
  ],
  instalados: [
    puesto('amano', { del_lanzador: false, version: '' }),
    puesto('ACTUAL'),
    puesto('Viejo', { version: '1.0' }),
    puesto('vacio', { version: '' }),
    puesto('Retirado', { version: '', notas: 'lo quitaron' }),
    puesto('Suelto', { del_lanzador: false, version: '3' }),
  ],
  error: null,
};

async function lista(p) {
  return p.pagina.evaluate(() => [...document.getElementById('lista-addons').children].map((e) => {
    if (!e.classList.contains('addon')) return e.className + ': ' + e.textContent;
    const parte = (s) => e.querySelector(s);
    return {
      titulo: parte('.addon-nombre').textContent,
      dato: parte('.addon-dato').textContent,
      etiqueta: parte('.etiqueta') ? parte('.etiqueta').textContent + (parte('.etiqueta.nueva') ? ' (nueva)' : '') : null,
      accion: parte('.boton-peq') ? parte('.boton-peq').textContent + (parte('.boton-peq').disabled ? ' (off)' : '') : null,
      resumen: parte('.addon-resumen') ? parte('.addon-resumen').textContent : null,
      enlaces: [...e.querySelectorAll('.addon-acciones .enlace')].map((b) => b.textContent +
        (b.classList.contains('peligro') ? ' !' : '') + (b.disabled ? ' (off)' : '')),
    };
  }));
}

async function abrir(p) {
  await esperar(async () => (await panel(p)).boton === 'Jugar', 'panel');
  await p.pagina.locator('#ver-addons').click();
}

test('la lista del cajón: grupos, filas de cada tarjeta y búsqueda', async () => {
  await conPagina(tablaBase({ ver_addons: { espera: true } }), async (p) => {
    await abrir(p);
    assert.equal(await p.texto('#lista-addons'), '');
    await p.pagina.locator('#buscar-addons').fill('x');
    assert.equal(await p.texto('#lista-addons'), 'Cargando…');
    await p.pagina.locator('#buscar-addons').fill('');
    await p.resolver('ver_addons', VISTA);
    await p.asentar();
    assert.deepEqual(await lista(p), [
      'seccion addons-seccion: Instalados',
      { titulo: 'T-Amano', dato: '? puesto a mano · en el catálogo, 1.0', etiqueta: 'A mano', accion: 'Usar el del catálogo', resumen: null, enlaces: [] },
      { titulo: 'T-Actual', dato: '1.0 · por bea', etiqueta: 'Instalado', accion: null, resumen: null, enlaces: ['Quitar !'] },
      { titulo: 'T-Viejo', dato: '1.0 → 1.0.0 · por ana', etiqueta: 'Nueva versión (nueva)', accion: 'Actualizar', resumen: null, enlaces: ['Ficha', 'Quitar !'] },
      { titulo: 'T-Vacio', dato: ' → 2 · por ana', etiqueta: 'Nueva versión (nueva)', accion: 'Actualizar', resumen: null, enlaces: ['Quitar !'] },
      { titulo: 'P-Retirado', dato: 'sin versión · ya no está en el catálogo', etiqueta: 'Retirado', accion: null, resumen: 'lo quitaron', enlaces: ['Quitar !'] },
      { titulo: 'P-Suelto', dato: '3 · puesto a mano', etiqueta: 'A mano', accion: null, resumen: null, enlaces: [] },
      'seccion addons-seccion: Catálogo',
      { titulo: 'T-Nuevo', dato: '1.0 · por ana', etiqueta: null, accion: 'Instalar', resumen: 'Mapa <b>grande</b>', enlaces: ['Ficha'] },
    ]);

    const busquedas = [
      // A launcher-placed add-on in the catalogue is searched by the catalogue's fields only.
      { busca: '  P-VIEJO ', titulos: [], nota: 'Nada coincide con la búsqueda.' },
      { busca: 'bea', titulos: ['T-Actual'], nota: 'Nada coincide con la búsqueda.' },
      { busca: 'lo quit', titulos: ['P-Retirado'], nota: 'Nada coincide con la búsqueda.' },
      { busca: 'GRANDE', titulos: ['T-Nuevo'], nota: null },
      { busca: 'nuevo', titulos: ['T-Nuevo'], nota: null },
    ];
    for (const b of busquedas) {
      await p.pagina.locator('#buscar-addons').fill(b.busca);
      const vista = await lista(p);
      assert.deepEqual(vista.filter((c) => typeof c === 'object').map((c) => c.titulo), b.titulos, b.busca);
      const nota = vista.find((c) => typeof c === 'string' && c.startsWith('nota'));
      assert.equal(nota ?? null, b.nota && 'nota: ' + b.nota, b.busca);
      assert.equal(vista.includes('seccion addons-seccion: Instalados'), b.titulos.some((t) => t !== 'T-Nuevo'), b.busca);
    }
    await p.pagina.locator('#buscar-addons').fill('');

    // "Ficha" opens the entry's page; "Sube el tuyo" the game's upload page without a doubled "/".
    await p.pagina.locator('.addon', { hasText: 'T-Viejo' }).locator('text=Ficha').click();
    await p.pagina.locator('[data-abrir-addons]').click();
    await p.asentar();
    assert.deepEqual((await p.llamadas('abrir_web')).map((l) => l.argumentos.url),
      ['https://ficha.test/viejo', 'https://tovira.test/addons/subir']);

    // An unreadable catalogue: the installed ones as withdrawn or by hand, and the error under "Catálogo".
    const sinCatalogo = { ...VISTA, catalogo: [], error: 'sin red' };
    await p.poner('ver_addons', { valor: sinCatalogo });
    await p.pagina.locator('#cerrar-addons').click();
    assert.equal(await p.oculto('#addons'), true);
    await p.pagina.locator('#ver-addons').click();
    await p.pagina.locator('#buscar-addons').fill('-');
    await p.asentar();
    const vista = await lista(p);
    assert.deepEqual(vista.filter((c) => typeof c === 'object').map((c) => c.etiqueta),
      ['A mano', 'Retirado', 'Retirado', 'Retirado', 'Retirado', 'A mano']);
    assert.equal(vista.at(-1), 'nota: No se puede leer el catálogo: sin red');
    // An empty catalogue without error.
    await p.poner('ver_addons', { valor: { ...VISTA, catalogo: [], instalados: [] } });
    await p.pagina.locator('#buscar-addons').fill('');
    await p.pagina.locator('#ver-addons').click();
    await p.asentar();
    assert.deepEqual(await lista(p), ['seccion addons-seccion: Catálogo', 'nota: Ya tienes todos los del catálogo.']);
    // The call itself failing.
    await p.poner('ver_addons', { error: 'no hay carpeta de documentos' });
    await p.pagina.locator('#ver-addons').click();
    await p.asentar();
    assert.deepEqual(await lista(p), ['seccion addons-seccion: Catálogo', 'nota: No se puede leer el catálogo: no hay carpeta de documentos']);
  });
});

test('tareas del cajón: su guardia, sus avisos y quitar con segunda pulsación', async () => {
  await conPagina(tablaBase({
    ver_addons: { valor: VISTA }, instalar_addon: { espera: true }, quitar_addon: { espera: true },
    abrir_carpeta_addons: { error: 'no se abre' },
  }), async (p) => {
    await abrir(p);
    await esperar(async () => (await lista(p)).length > 2, 'lista');
    const carta = (t) => p.pagina.locator('.addon', { hasText: t });
    // A success wears the notice's calm look, a failure the ember one.
    const bien = () => p.pagina.evaluate(() => document.getElementById('aviso-addons').classList.contains('bien'));

    // Install: every card control is off while it runs, the busy one reads "…", searching keeps that look.
    await carta('T-Nuevo').locator('.boton-peq').click();
    await esperar(async () => (await p.pendientes('instalar_addon')) === 1, 'instalar_addon');
    assert.deepEqual((await p.llamadas('instalar_addon')).map((l) => l.argumentos), [{ nombre: 'Nuevo' }]);
    await p.pagina.locator('#buscar-addons').fill('t-');
    const ocupada = await lista(p);
    const nuevo = ocupada.find((c) => c.titulo === 'T-Nuevo');
    assert.deepEqual([nuevo.accion, nuevo.enlaces], ['… (off)', ['Ficha (off)']]);
    assert.equal(ocupada.find((c) => c.titulo === 'T-Viejo').accion, 'Actualizar (off)');
    await p.pagina.evaluate(() => document.querySelector('.addon .boton-peq').click());
    await p.asentar();
    assert.equal((await p.llamadas('instalar_addon')).length, 1, 'un solo trabajo a la vez');
    for (const fijo of ['#cerrar-addons', '#buscar-addons', '#carpeta-addons', '[data-abrir-addons]']) {
      assert.equal(await p.desactivado(fijo), false, fijo);
    }
    // The game panel's guard is not the drawer's: the main button still works.
    assert.equal((await panel(p)).activo, true);
    await p.pagina.locator('#buscar-addons').fill('');
    const pedidos = (await p.llamadas('ver_addons')).length;
    await p.resolver('instalar_addon', '1.0');
    await esperar(async () => (await p.llamadas('ver_addons')).length === pedidos + 1, 'refresco tras instalar');
    await p.asentar();
    assert.equal(await p.texto('#aviso-addons'), 'T-Nuevo 1.0 instalado. En el juego, /reload para cargarlo.');
    assert.equal(await bien(), true);

    // A failure shows the host's text unchanged, and the drawer's texts never reach the panel notice.
    await carta('T-Viejo').locator('.boton-peq').click();
    await esperar(async () => (await p.pendientes('instalar_addon')) === 1, 'segundo instalar_addon');
    assert.equal(await p.oculto('#aviso-addons'), true);
    await p.rechazar('instalar_addon', 'ya se está instalando algo');
    await esperar(async () => (await p.texto('#aviso-addons')) === 'ya se está instalando algo', 'aviso del fallo');
    assert.equal(await bien(), false);
    await p.pagina.locator('#carpeta-addons').click();
    await esperar(async () => (await p.texto('#aviso-addons')) === 'no se abre', 'aviso de la carpeta');
    assert.equal(await bien(), false);
    assert.equal((await panel(p)).aviso, null);

    // Removal: a first click asks; another add-on's first click takes the question over; the timer ends it.
    const quitar = (t) => carta(t).locator('.enlace.peligro');
    await quitar('T-Actual').click();
    assert.equal(await quitar('T-Actual').textContent(), '¿Seguro? Pulsa otra vez');
    await quitar('P-Retirado').click();
    assert.deepEqual([await quitar('T-Actual').textContent(), await quitar('P-Retirado').textContent()],
      ['Quitar', '¿Seguro? Pulsa otra vez']);
    await p.pagina.clock.runFor(4000);
    assert.equal(await quitar('P-Retirado').textContent(), 'Quitar');
    // Closing and reopening the drawer keeps a waiting removal.
    await quitar('T-Actual').click();
    await p.pagina.locator('#cerrar-addons').click();
    await p.pagina.locator('#ver-addons').click();
    await p.asentar();
    assert.equal(await quitar('T-Actual').textContent(), '¿Seguro? Pulsa otra vez');
    await p.pagina.clock.runFor(3000);
    await quitar('T-Actual').click();
    await esperar(async () => (await p.pendientes('quitar_addon')) === 1, 'quitar_addon');
    assert.deepEqual((await p.llamadas('quitar_addon')).map((l) => l.argumentos), [{ nombre: 'Actual' }]);
    await p.resolver('quitar_addon', null);
    await esperar(async () => (await p.texto('#aviso-addons')) === 'Has quitado Actual.', 'aviso de quitar');
    assert.equal(await bien(), true);
    assert.deepEqual((await p.llamadas('abrir_carpeta_addons')).map((l) => l.argumentos), [undefined]);
  });
});

test('el enlace de subida sigue la web del juego elegido', async () => {
  const casos = [
    { web: 'https://a.test', url: 'https://a.test/addons/subir' },
    { web: 'https://a.test//', url: 'https://a.test//addons/subir' },
    { web: '', url: null },
  ];
  for (const caso of casos) {
    const catalogo = { ...CATALOGO, juegos: [{ ...SELMORA, web: caso.web }] };
    await conPagina(tablaBase({ ver_catalogo: { valor: catalogo }, ver_addons: { valor: VISTA } }), async (p) => {
      await abrir(p);
      await p.pagina.locator('[data-abrir-addons]').click();
      await p.asentar();
      assert.deepEqual((await p.llamadas('abrir_web')).map((l) => l.argumentos.url), caso.url ? [caso.url] : [], caso.web);
    });
  }
});
