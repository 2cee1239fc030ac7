// Game tasks, progress, uninstall, the launcher's own update and a failed start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { esperar } from './banco.mjs';
import { banco, JUGABLE, SIN_INSTALAR, tablaBase, conPagina, panel } from './comun.mjs';

const listo = (p, boton) => esperar(async () => (await panel(p)).boton === boton, 'panel con ' + boton);

async function progreso(p) {
  return p.pagina.evaluate(() => ({
    visible: !document.getElementById('progreso').classList.contains('oculto'),
    ancho: document.getElementById('barra-lleno').style.width,
    texto: document.getElementById('progreso-texto').textContent,
    cancelar: !document.getElementById('cancelar').classList.contains('oculto'),
  }));
}

test('instalar: el guardia, la barra y el texto de cada aviso, y el panel después', async () => {
  await conPagina(tablaBase({ estado_juego: { valor: SIN_INSTALAR }, instalar_juego: { espera: true } }), async (p) => {
    await listo(p, 'Instalar');
    await p.pagina.locator('#principal').click();
    await esperar(async () => (await p.pendientes('instalar_juego')) === 1, 'instalar_juego pedido');
    assert.deepEqual((await p.llamadas('instalar_juego')).map((l) => l.argumentos), [{ id: 'selmora' }]);
    assert.deepEqual(await progreso(p), { visible: true, ancho: '0%', texto: 'Instalando…', cancelar: true });
    const ocupado = await panel(p);
    assert.deepEqual([ocupado.activo, ocupado.reparar, ocupado.desinstalar], [false, false, false]);

    // Busy: the main button and "Reparar" start nothing more.
    await p.pagina.evaluate(() => { document.getElementById('principal').click(); document.getElementById('reparar').click(); });
    await p.asentar();
    assert.equal((await p.llamadas('instalar_juego')).length, 1);
    assert.equal((await p.llamadas('reparar_juego')).length, 0);

    const MiB = 1048576;
    const informes = [
      [{ fase: '', hecho: 0, total: 0, velocidad: 0 }, '0.0%', ''],
      [{ fase: 'copiando', hecho: 0, total: 0, velocidad: 5 }, '0.0%', 'Preparando la versión nueva'],
      [{ fase: 'copiando', hecho: 3 * MiB, total: 8 * MiB, velocidad: 9 * MiB }, '37.5%',
        'Preparando la versión nueva · 3.0 MB de 8.0 MB'],
      [{ fase: 'comprobando', hecho: 1, total: 3, velocidad: 50 * MiB }, '33.3%', 'Comprobando los ficheros · 0.0 MB de 0.0 MB'],
      [{ fase: 'descargando', hecho: 0, total: 100 * MiB, velocidad: 0 }, '0.0%', 'Descargando · 0.0 MB de 100 MB'],
      [{ fase: 'descargando', hecho: 10 * MiB, total: 100 * MiB, velocidad: 2.5 * MiB }, '10.0%',
        'Descargando · 10 MB de 100 MB · 2.5 MB/s · quedan 36 s'],
      [{ fase: 'descargando', hecho: 99 * MiB, total: 100 * MiB, velocidad: MiB }, '99.0%',
        'Descargando · 99 MB de 100 MB · 1.0 MB/s'],
      [{ fase: 'descargando', hecho: 0, total: 1.2 * MiB, velocidad: MiB }, '0.0%',
        'Descargando · 0.0 MB de 1.2 MB · 1.0 MB/s · quedan 2 s'],
      [{ fase: 'descargando', hecho: 0, total: 59.5 * MiB, velocidad: MiB }, '0.0%',
        'Descargando · 0.0 MB de 60 MB · 1.0 MB/s · quedan 60 s'],
      [{ fase: 'descargando', hecho: 0, total: 60 * MiB, velocidad: MiB }, '0.0%',
        'Descargando · 0.0 MB de 60 MB · 1.0 MB/s · quedan 1 min'],
      [{ fase: 'descargando', hecho: 0, total: 61 * MiB, velocidad: MiB }, '0.0%',
        'Descargando · 0.0 MB de 61 MB · 1.0 MB/s · quedan 2 min'],
      [{ fase: 'descargando', hecho: 0, total: 7200 * MiB, velocidad: MiB }, '0.0%',
        'Descargando · 0.0 MB de 7.03 GB · 1.0 MB/s · quedan 120 min'],
      [{ fase: 'descargando', hecho: 12 * MiB, total: 10 * MiB, velocidad: MiB }, '100.0%',
        'Descargando · 12 MB de 10 MB · 1.0 MB/s'],
      [{ fase: 'terminando', hecho: 0, total: 0, velocidad: 0 }, '100.0%', 'Terminando'],
      [{ fase: 'otra<i>', hecho: 1, total: 4, velocidad: 0 }, '25.0%', 'otra<i> · 0.0 MB de 0.0 MB'],
    ];
    for (const [informe, ancho, texto] of informes) {
      await p.emitir({ juego: 'selmora', ficheros: 0, ficheros_total: 0, ...informe });
      const visto = await progreso(p);
      // The style keeps the written width minus trailing zeros ("0.0%" reads "0%").
      assert.deepEqual([visto.ancho, visto.texto], [parseFloat(ancho) + '%', texto], JSON.stringify(informe));
    }
    // Reports of another game change nothing.
    await p.emitir({ juego: 'otro-juego', fase: 'descargando', hecho: 1, total: 2, velocidad: 1, ficheros: 0, ficheros_total: 0 });
    assert.deepEqual((await progreso(p)).texto, 'otra<i> · 0.0 MB de 0.0 MB');

    // While busy the world is asked every 30 s, the game state not at all.
    const mundo = (await p.llamadas('servidor')).length;
    const pedidos = (await p.llamadas('estado_juego')).length;
    await p.pagina.clock.runFor(600000);
    await p.asentar();
    assert.equal((await p.llamadas('servidor')).length, mundo + 20);
    assert.equal((await p.llamadas('estado_juego')).length, pedidos);

    // The install answers: the block goes, the state is asked again and the panel offers to play.
    await p.poner('estado_juego', { valor: JUGABLE });
    await p.resolver('instalar_juego', 7);
    await listo(p, 'Jugar');
    assert.equal((await p.llamadas('estado_juego')).length, pedidos + 1);
    assert.equal((await progreso(p)).visible, false);
    await esperar(async () => (await p.llamadas('servidor')).length === mundo + 21, 'servidor tras la tarea');
    assert.equal((await panel(p)).aviso, null);
    // Idle again, the ten-minute refresh asks for the state.
    await p.pagina.clock.runFor(600000);
    await p.asentar();
    assert.equal((await p.llamadas('estado_juego')).length, pedidos + 2);
  });
});

test('mientras corre una tarea sobre un juego instalado, reparar y desinstalar no se pueden pulsar', async () => {
  const pendiente = { ...JUGABLE, publicado: 8, actualizar: true, bytes: 5 };
  await conPagina(tablaBase({
    estado_juego: { valor: pendiente }, instalar_juego: { espera: true }, reparar_juego: { espera: true },
    desinstalar_juego: { valor: null },
  }), async (p) => {
    await listo(p, 'Actualizar');
    const botones = async () => {
      const v = await panel(p);
      return { principal: v.activo, reparar: v.reparar, desinstalar: v.desinstalar };
    };
    assert.deepEqual(await botones(), { principal: true, reparar: true, desinstalar: true });
    for (const [boton, orden] of [['#principal', 'instalar_juego'], ['#reparar', 'reparar_juego']]) {
      await p.pagina.locator(boton).click();
      await esperar(async () => (await p.pendientes(orden)) === 1, orden);
      assert.deepEqual(await botones(), { principal: false, reparar: false, desinstalar: false }, orden);
      // Repaints while busy (the world's every 30 s) keep them off.
      await p.pagina.clock.runFor(30000);
      await p.asentar();
      assert.deepEqual(await botones(), { principal: false, reparar: false, desinstalar: false }, orden);
      // Pressed anyway, nothing starts.
      await p.pagina.evaluate(() => {
        for (const id of ['reparar', 'desinstalar', 'desinstalar']) document.getElementById(id).click();
      });
      await p.asentar();
      assert.equal((await p.llamadas('reparar_juego')).length, orden === 'reparar_juego' ? 1 : 0, orden);
      assert.equal((await p.llamadas('desinstalar_juego')).length, 0, orden);
      await p.resolver(orden, orden === 'reparar_juego' ? 0 : 8);
      await esperar(async () => (await botones()).reparar, 'fin de ' + orden);
      assert.deepEqual(await botones(), { principal: true, reparar: true, desinstalar: true }, orden);
    }
  });
});

test('cómo acaba una tarea: fallos, cancelado, lo que guarda una descarga cancelada y el resultado de reparar', async () => {
  const MiB = 1048576;
  const bajando = (hecho, juego = 'selmora') => ({
    juego, fase: 'descargando', hecho, total: 24 * MiB, velocidad: 0, ficheros: 0, ficheros_total: 1,
  });
  // `bien`: the notice tells of a success (its calm look) rather than a failure.
  const casos = [
    { que: 'reparar sin daños', orden: 'reparar_juego', respuesta: 0, aviso: 'Todo está bien: no hacía falta reparar nada.', bien: true },
    { que: 'reparar uno', orden: 'reparar_juego', respuesta: 1, aviso: 'Reparado: 1 fichero se han vuelto a descargar.', bien: true },
    { que: 'reparar dos', orden: 'reparar_juego', respuesta: 2, aviso: 'Reparado: 2 ficheros se han vuelto a descargar.', bien: true },
    { que: 'reparar cancelado', orden: 'reparar_juego', informes: [bajando(MiB)], error: 'cancelado', aviso: null },
    { que: 'reparar falla', orden: 'reparar_juego', error: 'ya se está instalando algo', aviso: 'ya se está instalando algo' },
    { que: 'actualizar falla', orden: 'instalar_juego', informes: [bajando(MiB)], error: 'no hay sitio', aviso: 'no hay sitio',
      progreso: 'Actualizando…' },
    // What the download had on the disk stays, and the page says so.
    { que: 'actualizar cancelado a medias', orden: 'instalar_juego', informes: [bajando(2 * MiB), bajando(9.4 * MiB)],
      error: 'cancelado', bien: true,
      aviso: 'Actualización detenida: lo ya descargado se guarda (9.4 MB de 24 MB) y la próxima vez sigue desde ahí.' },
    // Nothing downloaded yet (the last task's reports and another game's do not count): nothing to say.
    { que: 'actualizar cancelado al copiar', orden: 'instalar_juego', error: 'cancelado', aviso: null,
      informes: [bajando(5 * MiB, 'otro-juego'), { ...bajando(3 * MiB), fase: 'copiando' }] },
    { que: 'actualizar cancelado sin informes', orden: 'instalar_juego', error: 'cancelado', aviso: null },
  ];
  const pendiente = { ...JUGABLE, publicado: 8, actualizar: true, bytes: 5 };
  await conPagina(tablaBase({
    estado_juego: { valor: pendiente }, instalar_juego: { espera: true }, reparar_juego: { espera: true },
    cancelar: { valor: null },
  }), async (p) => {
    await listo(p, 'Actualizar');
    for (const caso of casos) {
      // A notice left by the previous case is cleared when the task starts.
      await p.pagina.locator(caso.orden === 'reparar_juego' ? '#reparar' : '#principal').click();
      await esperar(async () => (await p.pendientes(caso.orden)) === 1, caso.que);
      assert.equal((await panel(p)).aviso, null, caso.que);
      assert.equal((await progreso(p)).texto, caso.progreso ?? ((caso.orden === 'reparar_juego' ? 'Reparando' : 'Actualizando') + '…'));
      for (const informe of caso.informes ?? []) await p.emitir(informe);
      await p.pagina.locator('#cancelar').click();
      if ('error' in caso) await p.rechazar(caso.orden, caso.error);
      else await p.resolver(caso.orden, caso.respuesta);
      await esperar(async () => !(await progreso(p)).visible, 'fin de ' + caso.que);
      await p.asentar();
      await p.asentar();
      const visto = await panel(p);
      assert.deepEqual([visto.aviso, visto.bien, visto.boton, visto.activo],
        [caso.aviso, caso.bien ?? false, 'Actualizar', true], caso.que);
    }
    assert.equal((await p.llamadas('cancelar')).length, casos.length);
    assert.deepEqual((await p.llamadas('reparar_juego'))[0].argumentos, { id: 'selmora' });
  });
});

test('desinstalar pide una segunda pulsación en 4 segundos', async () => {
  await conPagina(tablaBase({ desinstalar_juego: { error: 'no se puede borrar /j: ocupado (¿está el juego abierto?)' } }), async (p) => {
    await listo(p, 'Jugar');
    const boton = p.pagina.locator('#desinstalar');
    const casos = [
      { que: 'a los 4000 ms desinstala', espera: 4000, desinstala: true },
      { que: 'a los 4001 ms vuelve a preguntar', espera: 4001, desinstala: false },
      { que: 'enseguida desinstala', espera: 10, desinstala: true },
    ];
    let hechas = 0;
    for (const caso of casos) {
      await p.pagina.clock.runFor(5000);
      await boton.click();
      assert.equal(await boton.textContent(), '¿Seguro? Pulsa otra vez', caso.que);
      await p.pagina.clock.runFor(caso.espera);
      assert.equal(await boton.textContent(), caso.espera >= 4000 ? 'Desinstalar' : '¿Seguro? Pulsa otra vez', caso.que);
      await boton.click();
      await p.asentar();
      if (caso.desinstala) hechas++;
      assert.equal((await p.llamadas('desinstalar_juego')).length, hechas, caso.que);
      assert.equal(await boton.textContent(), caso.desinstala ? 'Desinstalar' : '¿Seguro? Pulsa otra vez', caso.que);
    }
    // Armed again right after an uninstall: the first arming's timer still
    // puts the label back, and with it the wait ends, so the plain
    // "Desinstalar" asks again at the next press instead of uninstalling.
    await p.pagina.clock.runFor(10);
    await boton.click();
    assert.equal(await boton.textContent(), '¿Seguro? Pulsa otra vez');
    await p.pagina.clock.runFor(3980);
    assert.equal(await boton.textContent(), 'Desinstalar');
    await boton.click();
    await p.asentar();
    assert.equal((await p.llamadas('desinstalar_juego')).length, hechas);
    assert.equal(await boton.textContent(), '¿Seguro? Pulsa otra vez');
    await p.pagina.clock.runFor(10);
    await boton.click();
    await p.asentar();
    assert.equal((await p.llamadas('desinstalar_juego')).length, hechas + 1);

    // The failure's text is shown and outlasts the refresh that follows the uninstall.
    await p.asentar();
    assert.equal((await panel(p)).aviso, 'no se puede borrar /j: ocupado (¿está el juego abierto?)');
  });
});

test('el lanzador: su versión, la actualización al arrancar, la oferta y el fallo', async () => {
  const casos = [
    // The footer's version comes from the bridge: it is there even when the check fails.
    { que: 'lanzador falla', lanzador: { error: 'x' }, pie: 'Tovira Games 0.1.3', boton: null },
    { que: 'sin versión nueva', lanzador: { valor: { version: '0.1.3', nueva: '', notas: null } }, pie: 'Tovira Games 0.1.3', boton: null },
  ];
  for (const caso of casos) {
    await conPagina(tablaBase({ lanzador: caso.lanzador }), async (p) => {
      await listo(p, 'Jugar');
      await p.asentar();
      assert.equal(await p.texto('#lanzador-version'), caso.pie, caso.que);
      assert.equal(await p.oculto('#lanzador-actualizar'), true, caso.que);
      assert.equal((await p.llamadas('actualizar_lanzador')).length, 0, caso.que);
    });
  }

  // A newer launcher is installed at once; a failure leaves the offer and the notice.
  await conPagina(tablaBase({
    lanzador: { valor: { version: '0.1.3', nueva: '0.2.0', notas: 'x' } }, actualizar_lanzador: { espera: true },
  }), async (p) => {
    await esperar(async () => (await p.pendientes('actualizar_lanzador')) === 1, 'actualizar_lanzador');
    assert.equal(await p.texto('#lanzador-version'), 'Tovira Games 0.1.3');
    assert.deepEqual(await progreso(p), {
      visible: true, ancho: '100%', texto: 'Actualizando Tovira Games a la 0.2.0: se volverá a abrir solo', cancelar: false,
    });
    assert.equal(await p.texto('#lanzador-actualizar'), 'Actualizando el lanzador…');
    assert.equal(await p.desactivado('#lanzador-actualizar'), true);
    assert.equal((await panel(p)).activo, false);
    await p.rechazar('actualizar_lanzador', 'firma mala');
    await esperar(async () => !(await progreso(p)).visible, 'fin de la actualización');
    assert.equal((await progreso(p)).cancelar, true);
    assert.equal(await p.texto('#lanzador-actualizar'), 'Actualizar el lanzador a la 0.2.0');
    assert.equal(await p.desactivado('#lanzador-actualizar'), false);
    const visto = await panel(p);
    assert.deepEqual([visto.aviso, visto.boton, visto.activo], ['No se ha podido actualizar el lanzador: firma mala', 'Jugar', true]);
    // The offer tries again with the same version, without asking `lanzador` again.
    await p.pagina.locator('#lanzador-actualizar').click();
    await esperar(async () => (await p.pendientes('actualizar_lanzador')) === 1, 'segundo intento');
    assert.equal((await p.llamadas('lanzador')).length, 1);
  });

  // Reported while a game task runs: only the offer, and the update waits for a click after the task.
  await conPagina(tablaBase({
    estado_juego: { valor: SIN_INSTALAR }, lanzador: { espera: true }, instalar_juego: { espera: true },
    actualizar_lanzador: { espera: true },
  }), async (p) => {
    await listo(p, 'Instalar');
    await p.pagina.locator('#principal').click();
    await esperar(async () => (await p.pendientes('instalar_juego')) === 1, 'instalar_juego');
    await p.resolver('lanzador', { version: '0.1.3', nueva: '0.2.0', notas: null });
    await esperar(async () => !(await p.oculto('#lanzador-actualizar')), 'oferta');
    await p.pagina.locator('#lanzador-actualizar').click();
    await p.asentar();
    assert.equal(await p.texto('#lanzador-actualizar'), 'Actualizar el lanzador a la 0.2.0');
    assert.equal((await p.llamadas('actualizar_lanzador')).length, 0);
    await p.resolver('instalar_juego', 9);
    await esperar(async () => !(await progreso(p)).visible, 'fin de la instalación');
    await p.pagina.locator('#lanzador-actualizar').click();
    await esperar(async () => (await p.pendientes('actualizar_lanzador')) === 1, 'actualización tras la tarea');
  });
});

test('un primer arranque sin la web: nada parece hacer lo que no hace, el mundo no se queda comprobándose y la versión sale al momento', async () => {
  await conPagina(tablaBase({ ver_catalogo: { espera: true }, lanzador: { espera: true } }), async (p) => {
    // What does something without a game: only the page itself. The links
    // that act on a game's state are off ("Desinstalar" keeps its danger
    // colour, as a disabled danger link does); the folder link is never off.
    const acciones = () => p.pagina.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        activos: ['principal', 'reparar', 'carpeta', 'desinstalar'].filter((id) => !$(id).disabled)
          .concat([...document.querySelectorAll('[data-abrir]')].filter((b) => !b.disabled).map((b) => b.textContent)),
        peligro: getComputedStyle($('desinstalar')).color,
      };
    });
    await esperar(async () => (await p.pendientes('ver_catalogo')) === 1, 'ver_catalogo pedido');
    // Loading, while the maker's host does not answer: the running version is in the footer already.
    assert.equal(await p.texto('#lanzador-version'), 'Tovira Games 0.1.3');
    assert.deepEqual(await acciones(), { activos: ['carpeta'], peligro: 'rgb(255, 155, 143)' });
    assert.equal((await panel(p)).servidor, 'Comprobando el mundo…');

    await p.rechazar('ver_catalogo', 'sin conexión con www.toviragames.com: Could not resolve host');
    await esperar(async () => (await panel(p)).boton === 'Reintentar', 'Reintentar');
    const visto = await panel(p);
    assert.deepEqual([visto.activo, visto.aviso, visto.bien, visto.servidor, visto.punto], [
      true, 'No se puede conectar con la web de los juegos: sin conexión con www.toviragames.com: Could not resolve host',
      false, 'No se puede comprobar el mundo', 'punto',
    ]);
    assert.deepEqual(await acciones(), { activos: ['principal', 'carpeta'], peligro: 'rgb(255, 155, 143)' });
    assert.equal(await p.texto('#biblioteca'), '');
    assert.equal(await p.oculto('#ver-addons'), true);
    await esperar(async () => (await p.pendientes('lanzador')) === 1, 'lanzador también sin catálogo');
    await p.resolver('lanzador', { version: '0.1.3', nueva: null, notas: null });
    await p.asentar();
    assert.equal(await p.texto('#lanzador-version'), 'Tovira Games 0.1.3');
    // Without a selection the timers, the folder and uninstall do nothing, and the lines stay as they are.
    await p.pagina.clock.runFor(600000);
    await p.pagina.evaluate(() => { document.getElementById('carpeta').click(); document.getElementById('desinstalar').click(); });
    await p.asentar();
    assert.deepEqual((await p.llamadas()).map((l) => l.orden), ['ver_catalogo', 'lanzador']);
    assert.equal((await panel(p)).servidor, 'No se puede comprobar el mundo');
    assert.deepEqual(await acciones(), { activos: ['principal', 'carpeta'], peligro: 'rgb(255, 155, 143)' });
    const documentos = banco.servidor.documentos.cuenta;
    await p.pagina.locator('#principal').click();
    await esperar(() => banco.servidor.documentos.cuenta === documentos + 1, 'la página se recarga');
  });
});
