// The library and the action panel of the page's script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { esperar } from './banco.mjs';
import { CATALOGO, JUGABLE, SIN_INSTALAR, EN_LINEA, tablaBase, conPagina, panel } from './comun.mjs';

test('la biblioteca sale del catálogo y elegir un juego pinta su panel', async () => {
  await conPagina(tablaBase(), async (p) => {
    await esperar(async () => (await panel(p)).boton === 'Jugar', 'panel pintado');
    const entradas = await p.pagina.evaluate(() => [...document.querySelectorAll('#biblioteca .juego-boton')].map((b) => ({
      activo: b.classList.contains('activo'),
      nombre: b.querySelector('.juego-nombre').textContent,
      estado: b.querySelector('.juego-estado').textContent,
      id: b.querySelector('.juego-estado').id,
      imagen: b.querySelector('.juego-icono img')?.getAttribute('src') ?? null,
    })));
    assert.deepEqual(entradas.map((e) => [e.activo, e.nombre, e.id, e.estado]), [
      [true, 'World of Selmora', 'estado-selmora', 'Listo para jugar'],
      [false, 'Las Ruinas ', 'estado-otro-juego', ''],
    ]);
    assert.equal(entradas[0].imagen, 'img/selmora.png');
    // The second game has no picture: its box shows the last word's letter, here "?".
    await esperar(() => p.pagina.evaluate(() => {
      const caja = document.querySelectorAll('.juego-icono')[1];
      return !caja.classList.contains('con-imagen') && caja.textContent === '?';
    }), 'letra en lugar de la imagen');
    assert.equal(await p.texto('#lema'), 'Un mundo que te espera');
    assert.equal(await p.oculto('#ver-addons'), false);
    assert.deepEqual((await p.llamadas()).slice(0, 3).map((l) => [l.orden, l.argumentos]), [
      ['ver_catalogo', undefined], ['estado_juego', { id: 'selmora' }], ['servidor', { id: 'selmora' }],
    ]);

    // Selecting the other game: its own refreshes, the drawer link hidden and only its entry carries a status.
    await p.pagina.evaluate(() => document.getElementById('ver-addons').click());
    await p.pagina.locator('.juego-boton').nth(1).click();
    await esperar(async () => (await p.llamadas('servidor')).length === 2, 'servidor del segundo juego');
    await p.asentar();
    assert.equal(await p.oculto('#ver-addons'), true);
    assert.equal(await p.oculto('#addons'), true);
    assert.equal(await p.texto('#lema'), '');
    assert.deepEqual((await p.llamadas('estado_juego')).at(-1).argumentos, { id: 'otro-juego' });
    assert.equal(await p.texto('#estado-selmora'), '');
    assert.equal(await p.texto('#estado-otro-juego'), 'Listo para jugar');

    // The header links open the selected game's addresses; a game without
    // them shows them off, and pressed anyway they open nothing. The folder
    // works for any selected game.
    const enlaces = () => p.pagina.evaluate(() => ['[data-abrir="web"]', '[data-abrir="noticias"]', '#carpeta']
      .map((s) => !document.querySelector(s).disabled));
    assert.deepEqual(await enlaces(), [false, false, true]);
    await p.pagina.evaluate(() => document.querySelector('[data-abrir="web"]').click());
    await p.pagina.locator('.juego-boton').nth(0).click();
    assert.deepEqual(await enlaces(), [true, true, true]);
    await p.pagina.locator('[data-abrir="noticias"]').click();
    await p.asentar();
    assert.deepEqual((await p.llamadas('abrir_web')).map((l) => l.argumentos), [{ url: 'https://tovira.test/noticias' }]);
  });
});

test('el panel pinta cada estado del juego y del mundo', async () => {
  const casos = [
    {
      que: 'sin instalar', estado: { valor: SIN_INSTALAR },
      panel: { boton: 'Instalar', jugar: false, version: 'Versión 9 · 0.3 MB', entrada: 'No instalado', aviso: null, reparar: false },
    },
    {
      que: 'actualización obligatoria con notas',
      estado: { valor: { ...JUGABLE, publicado: 9, actualizar: true, obligatoria: true, bytes: 1207959552, notas: 'Más mundo' } },
      panel: {
        boton: 'Actualizar', jugar: false, version: 'Instalada 7 · nueva 9 (obligatoria) · 1.13 GB',
        entrada: 'Actualización', notas: 'Novedades: Más mundo', reparar: true,
      },
    },
    {
      que: 'actualización sin obligación',
      estado: { valor: { ...JUGABLE, publicado: 9, actualizar: true, bytes: 10485760 } },
      panel: { boton: 'Actualizar', version: 'Instalada 7 · nueva 9 · 10 MB', notas: null },
    },
    {
      que: 'al día, el mundo con otro contenido',
      estado: { valor: JUGABLE }, servidor: { valor: { en_linea: true, jugadores: 0, contenido: 'c8' } },
      panel: {
        boton: 'Jugar', jugar: true, version: 'Versión 7 · al día', entrada: 'Listo para jugar', servidor: 'Mundo en línea · 0 jugadores',
        punto: 'punto bien',
        aviso: 'El mundo se está actualizando a una versión nueva. En unos minutos aparecerá aquí para descargarla.',
      },
    },
    {
      // The pending update is what the player needs; the world's notice waits until it is installed.
      que: 'actualización pendiente, el mundo con otro contenido',
      estado: { valor: { ...JUGABLE, publicado: 8, actualizar: true, bytes: 5 } },
      servidor: { valor: { en_linea: true, jugadores: 2, contenido: 'c8' } },
      panel: { boton: 'Actualizar', jugar: false, entrada: 'Actualización', aviso: null, servidor: 'Mundo en línea · 2 jugadores' },
    },
    {
      que: 'al día, el mundo sin contenido',
      estado: { valor: JUGABLE }, servidor: { valor: { en_linea: false, jugadores: 3, contenido: null } },
      panel: { boton: 'Jugar', aviso: null, servidor: 'El mundo no contesta', punto: 'punto mal' },
    },
    {
      que: 'instalado sin comprobar la versión',
      estado: { valor: { ...JUGABLE, publicado: null, error: 'sin red: <b>x</b>' } }, servidor: { error: 'caído' },
      panel: {
        boton: 'Jugar', jugar: true, version: 'Versión 7 · sin conexión con la web',
        aviso: 'No se puede comprobar si hay una versión nueva: sin red: <b>x</b>', servidor: 'El mundo no contesta',
      },
    },
    {
      que: 'sin instalar y sin red',
      estado: { valor: { ...SIN_INSTALAR, publicado: null, error: 'sin red' } },
      panel: { boton: 'Reintentar', version: 'Sin conexión con la web', entrada: 'No instalado', aviso: null },
    },
    {
      que: 'la orden falla', estado: { error: 'no hay ningún juego «selmora»' },
      panel: { boton: 'Reintentar', activo: true, version: 'Sin conexión con la web', aviso: null, desinstalar: false },
    },
  ];
  await conPagina(tablaBase(), async (p) => {
    await esperar(async () => (await panel(p)).boton === 'Jugar', 'primer panel');
    for (const caso of casos) {
      await p.poner('estado_juego', caso.estado);
      await p.poner('servidor', caso.servidor ?? { valor: EN_LINEA });
      const antes = (await p.llamadas('servidor')).length;
      await p.pagina.locator('.juego-boton').nth(0).click();
      await esperar(async () => (await p.llamadas('servidor')).length > antes, caso.que);
      await p.asentar();
      const visto = await panel(p);
      const esperado = { ...caso.panel };
      assert.deepEqual(Object.fromEntries(Object.keys(esperado).map((k) => [k, visto[k]])), esperado, caso.que);
    }
    // In the retry state a press asks for the state again and starts nothing.
    const antes = (await p.llamadas('estado_juego')).length;
    await p.pagina.locator('#principal').click();
    await p.asentar();
    assert.equal((await p.llamadas('estado_juego')).length, antes + 1);
    assert.equal((await p.llamadas('instalar_juego')).length, 0);
  });
});

test('jugar y abrir la carpeta olvidan al momento el aviso de la vez anterior', async () => {
  const casos = [
    { que: 'jugar', boton: '#principal', orden: 'jugar', error: 'no se puede abrir /j/v7/bin/juego.sh: Permission denied' },
    { que: 'abrir la carpeta', boton: '#carpeta', orden: 'abrir_carpeta', error: 'el juego no está instalado' },
  ];
  await conPagina(tablaBase(), async (p) => {
    await esperar(async () => (await panel(p)).boton === 'Jugar', 'panel');
    for (const caso of casos) {
      await p.poner(caso.orden, { error: caso.error });
      await p.pagina.locator(caso.boton).click();
      await esperar(async () => (await panel(p)).aviso === caso.error, 'aviso de ' + caso.que);
      // The second press is still unanswered: nothing but the press itself may clear the notice.
      await p.poner(caso.orden, { espera: true });
      await p.pagina.locator(caso.boton).click();
      await p.asentar();
      assert.equal(await p.pendientes(caso.orden), 1, caso.que);
      assert.equal((await panel(p)).aviso, null, caso.que);
      await p.resolver(caso.orden, null);
      await p.asentar();
      assert.equal((await panel(p)).aviso, null, caso.que);
    }
  });
});

test('los tamaños se escriben en MB o GB', async () => {
  await conPagina(tablaBase(), async (p) => {
    const casos = [
      [0, '0.0 MB'], [262144, '0.3 MB'], [10485759, '10.0 MB'], [10485760, '10 MB'], [1073741823, '1024 MB'],
      [1073741824, '1.00 GB'], [1207959552, '1.13 GB'],
    ];
    const vistos = await p.pagina.evaluate((c) => c.map(([n]) => mb(n)), casos);
    assert.deepEqual(vistos, casos.map(([, t]) => t));
  });
});
