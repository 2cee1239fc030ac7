// Test bench for the page: serves ui/ from 127.0.0.1 under a strict policy,
// starts headless Chromium and opens the page with a stand-in host bridge.
//
// The stand-in's `invoke` answers from a table per command and records every
// call; an entry is {valor}, {error} or {espera: true} (the call stays pending
// until the test settles it with `resolver`/`rechazar`). `emitir` hands a
// "progreso" report to the page's listener. Like the real bridge, it carries
// the running launcher's `version`.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const aqui = path.dirname(fileURLToPath(import.meta.url));
export const UI = path.resolve(aqui, '../../ui');
export const CHROMIUM = process.env.TOVIRA_CHROMIUM || '/usr/bin/chromium';

const TIPOS = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.png': 'image/png', '.webp': 'image/webp', '.woff2': 'font/woff2',
};
// The page must live without inline scripts, eval or inline styles in its markup.
const POLITICA = "default-src 'self'; script-src 'self'; img-src 'self'; style-src 'self'; font-src 'self'";

export async function servidorDeUi() {
  const documentos = { cuenta: 0 };
  const servidor = http.createServer((peticion, respuesta) => {
    let ruta = decodeURIComponent(new URL(peticion.url, 'http://x').pathname);
    if (ruta === '/') ruta = '/index.html';
    const fichero = path.join(UI, path.normalize(ruta));
    if (!fichero.startsWith(UI + path.sep) || !fs.existsSync(fichero) || !fs.statSync(fichero).isFile()) {
      respuesta.writeHead(404).end();
      return;
    }
    if (ruta === '/index.html') documentos.cuenta++;
    respuesta.writeHead(200, {
      'Content-Type': TIPOS[path.extname(fichero)] || 'application/octet-stream',
      'Content-Security-Policy': POLITICA,
      'Cache-Control': 'no-store',
    });
    respuesta.end(fs.readFileSync(fichero));
  });
  await new Promise((listo) => servidor.listen(0, '127.0.0.1', listo));
  return {
    direccion: `http://127.0.0.1:${servidor.address().port}/`,
    documentos,
    cerrar: () => new Promise((listo) => servidor.close(listo)),
  };
}

export async function navegador() {
  const perfil = fs.mkdtempSync(path.join(os.tmpdir(), 'tovira-pagina-'));
  const contexto = await chromium.launchPersistentContext(perfil, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return {
    contexto,
    cerrar: async () => {
      await contexto.close();
      fs.rmSync(perfil, { recursive: true, force: true });
    },
  };
}

// Runs in the page before its own script: the stand-in bridge.
function puenteFalso(tabla) {
  const llamadas = [];
  const pendientes = {};
  const oyentes = [];
  const copia = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.__prueba = {
    tabla, llamadas, pendientes,
    emitir(payload) { for (const f of oyentes) f({ event: 'progreso', id: 1, payload: copia(payload) }); },
  };
  window.tovira = {
    version: '0.1.3',
    invoke(orden, argumentos) {
      llamadas.push({ orden, argumentos: copia(argumentos) });
      const r = window.__prueba.tabla[orden];
      if (!r) return Promise.reject('sin respuesta para ' + orden);
      if (r.espera) {
        return new Promise((resolver, rechazar) => {
          (pendientes[orden] = pendientes[orden] || []).push({ resolver, rechazar });
        });
      }
      if ('error' in r) return Promise.reject(r.error);
      return Promise.resolve(copia(r.valor));
    },
    listen(evento, f) {
      if (evento === 'progreso') oyentes.push(f);
      return Promise.resolve(() => {});
    },
  };
}

// One page with its own bridge table and a paused fake clock.
export async function abrirPagina(banco, tabla) {
  const pagina = await banco.navegador.contexto.newPage();
  const fallos = [];
  pagina.on('pageerror', (e) => fallos.push('error: ' + e.message));
  pagina.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) fallos.push('consola: ' + m.text());
  });
  await pagina.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await pagina.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
  await pagina.addInitScript(puenteFalso, tabla);
  await pagina.goto(banco.servidor.direccion);
  const p = {
    pagina,
    fallos,
    poner: (orden, respuesta) => pagina.evaluate(([o, r]) => { window.__prueba.tabla[o] = r; }, [orden, respuesta]),
    llamadas: (orden) => pagina.evaluate((o) => window.__prueba.llamadas.filter((l) => !o || l.orden === o), orden),
    // Settles the oldest pending call of `orden`.
    resolver: (orden, valor) => pagina.evaluate(([o, v]) => window.__prueba.pendientes[o].shift().resolver(v),
      [orden, valor]),
    rechazar: (orden, error) => pagina.evaluate(([o, e]) => window.__prueba.pendientes[o].shift().rechazar(e),
      [orden, error]),
    pendientes: (orden) => pagina.evaluate((o) => (window.__prueba.pendientes[o] || []).length, orden),
    emitir: (payload) => pagina.evaluate((d) => window.__prueba.emitir(d), payload),
    texto: (selector) => pagina.locator(selector).textContent(),
    oculto: (selector) => pagina.locator(selector).evaluate((e) => e.classList.contains('oculto')),
    desactivado: (selector) => pagina.locator(selector).isDisabled(),
    // Lets answers, events and zero-delay work already queued in the page run.
    asentar: async () => { await pagina.evaluate(() => 0); await pagina.clock.runFor(0); await pagina.evaluate(() => 0); },
    cerrar: () => pagina.close(),
  };
  return p;
}

// Waits until `f` (evaluated in node) holds, polling; fails with `que`. The
// deadline is generous: a loaded machine may take seconds where an idle one
// takes milliseconds, and a healthy run never reaches it.
export async function esperar(f, que, plazoMs = 60000) {
  const fin = Date.now() + plazoMs;
  let ultimo;
  for (;;) {
    ultimo = await f();
    if (ultimo) return ultimo;
    if (Date.now() >= fin) break;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('no llegó: ' + que + ' (último valor ' + JSON.stringify(ultimo) + ')');
}
