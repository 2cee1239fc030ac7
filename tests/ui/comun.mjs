// Shared by the page tests: the bench's life per test file, the game records
// the stand-in host answers with, and a look at the action panel.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { servidorDeUi, navegador, abrirPagina } from './banco.mjs';

const banco = {};
before(async () => {
  banco.servidor = await servidorDeUi();
  banco.navegador = await navegador();
});
after(async () => {
  await banco.navegador?.cerrar();
  await banco.servidor?.cerrar();
});
export { banco };

export const SELMORA = {
  id: 'selmora', nombre: 'World of Selmora', lema: 'Un mundo que te espera', web: 'https://tovira.test/',
  noticias: 'https://tovira.test/noticias', mundo: '', plataformas: {}, argumentos: [],
};
export const OTRO = {
  id: 'otro-juego', nombre: 'Las Ruinas ', lema: '', web: '', noticias: '', mundo: '', plataformas: {},
  argumentos: [],
};
export const CATALOGO = { nombre: 'Tovira', plataforma: 'windows', juegos: [SELMORA, OTRO] };
export const JUGABLE = {
  instalado: 7, contenido: 'c7', publicado: 7, minimo: 1, contenido_publicado: 'c7', notas: '', bytes: 0,
  actualizar: false, obligatoria: false, carpeta: '/juegos/selmora', error: null,
};
export const SIN_INSTALAR = {
  ...JUGABLE, instalado: null, contenido: null, publicado: 9, bytes: 262144, carpeta: '/juegos/selmora',
};
export const EN_LINEA = { en_linea: true, jugadores: 1, contenido: 'c7' };

export function tablaBase(extra = {}) {
  return {
    ver_catalogo: { valor: CATALOGO },
    estado_juego: { valor: JUGABLE },
    servidor: { valor: EN_LINEA },
    lanzador: { valor: { version: '0.1.3', nueva: null, notas: null } },
    ...extra,
  };
}

export async function conPagina(tabla, f) {
  const p = await abrirPagina(banco, tabla);
  try {
    await f(p);
    assert.deepEqual(p.fallos, [], 'la página no registra errores');
  } finally {
    await p.cerrar();
  }
}

// What the action panel shows, in one record.
export async function panel(p) {
  return p.pagina.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const entrada = document.querySelector('.juego-boton.activo .juego-estado');
    return {
      boton: $('principal').textContent,
      activo: !$('principal').disabled,
      jugar: $('principal').classList.contains('jugar'),
      version: $('linea-version').textContent,
      entrada: entrada ? entrada.textContent : null,
      notas: $('notas').classList.contains('oculto') ? null : $('notas').textContent,
      aviso: $('aviso').classList.contains('oculto') ? null : $('aviso').textContent,
      // The notice tells of a success (its calm look), not of a failure.
      bien: $('aviso').classList.contains('bien'),
      servidor: $('linea-servidor').textContent,
      punto: $('linea-servidor').firstElementChild.className,
      reparar: !$('reparar').disabled,
      desinstalar: !$('desinstalar').disabled,
    };
  });
}

