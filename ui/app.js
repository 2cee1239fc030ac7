'use strict';
// The page's script. The host bridge, injected before any script of the page,
// is the page's only way to the launcher: `invoke` calls a command by name with
// an object of arguments, `listen` subscribes to an event of the host.
const { invoke, listen } = window.tovira;
// The running launcher's own version, when the bridge carries it: the footer
// shows it at once, before the update check (which waits on the maker's host)
// has answered.
const versionDelPuente = typeof window.tovira.version === 'string' ? window.tovira.version : '';

// ---------------------------------------------------------------------------
// Page state and helpers shared by the game panel, the game tasks and the
// add-on drawer.

let catalogo = null;   // answer of ver_catalogo; null until it answers (or when it failed)
let juego = null;      // the selected entry of catalogo.juegos
let estado = null;     // last answer of estado_juego, or {error} when the call failed
let servidor = null;   // last answer of servidor, or off line when the call failed
let ocupado = false;   // a game task or the launcher update runs
let confirmar = 0;     // page-clock time of the first uninstall press; 0 when not armed

// Set when ver_catalogo failed: the main button then reloads the page.
let arranqueFallido = false;
// The outcome of the user's last action (a failed task, a repair result, a
// failed play...). It outlasts the repaints that follow the action, so the
// user gets to read it; the next action or another selection forgets it.
let avisoGuardado = '';
let avisoBien = false;   // the saved notice tells of a success, not a failure
// Every arming of the uninstall button counts here, so a timer knows whether
// a later arming has come since its own.
let armados = 0;
// The last progress report of each game, kept to say what a cancelled
// install leaves on the disk.
const ultimoInforme = new Map();

const ESPERA_CONFIRMAR = 4000;

function $(id) {
  return document.getElementById(id);
}

function mostrar(elemento, visible) {
  elemento.classList.toggle('oculto', !visible);
}

// A notice box shows a failure or a warning in its own ember look; a success
// (`bien`) wears the calm one, so good news never reads as an error.
function ponerAviso(texto, bien = false) {
  const caja = $('aviso');
  caja.textContent = texto;
  caja.classList.toggle('bien', bien && texto !== '');
  mostrar(caja, texto !== '');
}

// Shows a text of the page's own in the panel notice and keeps it over the
// following repaints; with no text, empties and hides the notice. `bien`
// marks a success.
function aviso(texto, bien = false) {
  avisoGuardado = texto === undefined || texto === null ? '' : String(texto);
  avisoBien = bien;
  ponerAviso(avisoGuardado, bien);
}

// A new action starts: the saved notice of the last one goes at once, and the
// notice shows what the state itself has to say. A panel that is not painted
// from a state now (busy, or waiting for one) just loses the notice.
function olvidarAviso() {
  avisoGuardado = '';
  avisoBien = false;
  if (ocupado || !estado) ponerAviso('');
  else pintar();
}

// A byte count as a size text: GB with two decimals from 1 GiB on, otherwise
// MB with one decimal below 10 MiB and none from there on.
function mb(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1073741824) return (n / 1073741824).toFixed(2) + ' GB';
  return (n / 1048576).toFixed(n < 10485760 ? 1 : 0) + ' MB';
}

function presente(valor) {
  return valor !== undefined && valor !== null;
}

function textoNoVacio(valor) {
  return typeof valor === 'string' && valor !== '';
}

function codigo(valor) {
  return presente(valor) ? String(valor) : '?';
}

function elemento(etiqueta, clases, texto) {
  const e = document.createElement(etiqueta);
  if (clases) e.className = clases;
  if (texto !== undefined) e.textContent = texto;
  return e;
}

function boton(clases, texto, alPulsar) {
  const b = elemento('button', clases, texto);
  b.type = 'button';
  if (alPulsar) b.addEventListener('click', alPulsar);
  return b;
}

// No connection with the web: an error and no published version.
function sinRed(e) {
  return textoNoVacio(e.error) && !presente(e.publicado);
}

// ---------------------------------------------------------------------------
// Library and game panel.

function letraDe(nombre) {
  const piezas = String(nombre).split(' ');
  const ultima = Array.from(piezas[piezas.length - 1]);
  return ultima.length ? ultima[0] : '?';
}

function pintarBiblioteca() {
  const lista = $('biblioteca');
  lista.replaceChildren();
  if (!catalogo || !Array.isArray(catalogo.juegos)) return;
  for (const g of catalogo.juegos) {
    const entrada = boton('juego-boton', undefined, () => elegir(g));
    if (juego && g.id === juego.id) entrada.classList.add('activo');
    const icono = elemento('div', 'juego-icono con-imagen');
    const imagen = document.createElement('img');
    imagen.alt = '';
    imagen.addEventListener('error', () => {
      icono.classList.remove('con-imagen');
      icono.textContent = letraDe(g.nombre);
    }, { once: true });
    imagen.src = 'img/' + g.id + '.png';
    icono.append(imagen);
    const textos = elemento('div');
    const estadoEntrada = elemento('div', 'juego-estado');
    estadoEntrada.id = 'estado-' + g.id;
    textos.append(elemento('div', 'juego-nombre', g.nombre), estadoEntrada);
    entrada.append(icono, textos);
    lista.append(entrada);
  }
}

function pintarServidor() {
  const linea = $('linea-servidor');
  const punto = elemento('span', 'punto');
  let texto;
  if (!servidor && !juego && arranqueFallido) {
    // Without the catalogue no world can be asked for: the check will not
    // come, so the line does not say it is under way.
    texto = 'No se puede comprobar el mundo';
  } else if (!servidor) {
    texto = 'Comprobando el mundo…';
  } else if (servidor.en_linea) {
    punto.classList.add('bien');
    const n = Number(servidor.jugadores) || 0;
    texto = 'Mundo en línea · ' + n + ' ' + (n === 1 ? 'jugador' : 'jugadores');
  } else {
    punto.classList.add('mal');
    texto = 'El mundo no contesta';
  }
  linea.replaceChildren(punto, elemento('span', undefined, texto));
}

// "Web" and "Noticias" act only for a selected game that has that address,
// so they do not look as if they would otherwise. The folder link is never
// disabled: it works whether or not the game is installed, and while a task
// runs.
function pintarEnlaces() {
  for (const b of document.querySelectorAll('[data-abrir]')) b.disabled = !direccionDe(b.getAttribute('data-abrir'));
}

function pintar() {
  pintarEnlaces();
  const principal = $('principal');
  principal.classList.remove('jugar');
  const sinInstalar = !estado || !presente(estado.instalado);
  $('reparar').disabled = sinInstalar || ocupado;
  $('desinstalar').disabled = sinInstalar || ocupado;
  if (ocupado) {
    principal.disabled = true;
    return;
  }
  if (!estado) {
    if (arranqueFallido) {
      // Without a catalogue the button keeps offering the reload.
      principal.disabled = false;
      principal.textContent = 'Reintentar';
    } else {
      principal.disabled = true;
      principal.textContent = 'Cargando…';
    }
    return;
  }
  principal.disabled = false;
  const instalado = presente(estado.instalado);
  let etiqueta, version, situacion, jugar = false;
  if (!instalado && sinRed(estado)) {
    etiqueta = 'Reintentar';
    version = 'Sin conexión con la web';
    situacion = 'No instalado';
  } else if (!instalado) {
    etiqueta = 'Instalar';
    version = 'Versión ' + codigo(estado.publicado) + ' · ' + mb(estado.bytes);
    situacion = 'No instalado';
  } else if (estado.actualizar) {
    etiqueta = 'Actualizar';
    version = 'Instalada ' + codigo(estado.instalado) + ' · nueva ' + codigo(estado.publicado) +
      (estado.obligatoria ? ' (obligatoria)' : '') + ' · ' + mb(estado.bytes);
    situacion = 'Actualización';
  } else {
    etiqueta = 'Jugar';
    jugar = true;
    version = 'Versión ' + codigo(estado.instalado) +
      (sinRed(estado) ? ' · sin conexión con la web' : ' · al día');
    situacion = 'Listo para jugar';
  }
  principal.textContent = etiqueta;
  principal.classList.toggle('jugar', jugar);
  $('linea-version').textContent = version;
  const entrada = juego ? $('estado-' + juego.id) : null;
  if (entrada) entrada.textContent = situacion;

  const notas = $('notas');
  if (estado.actualizar && textoNoVacio(estado.notas)) {
    notas.textContent = 'Novedades: ' + estado.notas;
    mostrar(notas, true);
  } else {
    notas.textContent = '';
    mostrar(notas, false);
  }

  let texto = '';
  const mundo = servidor && servidor.contenido;
  if (instalado && !estado.actualizar && textoNoVacio(mundo) && textoNoVacio(estado.contenido) &&
      mundo !== estado.contenido) {
    texto = 'El mundo se está actualizando a una versión nueva. En unos minutos aparecerá aquí para descargarla.';
  } else if (textoNoVacio(estado.error) && instalado) {
    texto = 'No se puede comprobar si hay una versión nueva: ' + estado.error;
  }
  if (avisoGuardado) ponerAviso(avisoGuardado, avisoBien);
  else ponerAviso(texto);
}

// Answers are applied only while the game they were asked for is still the
// selected one; a change of selection asks again for the new game.
async function refrescar() {
  const g = juego;
  if (!g) return;
  let respuesta;
  try {
    respuesta = await invoke('estado_juego', { id: g.id });
  } catch (e) {
    respuesta = { error: String(e) };
  }
  if (juego !== g) return;
  estado = respuesta || { error: '' };
  pintar();
}

async function refrescarServidor() {
  const g = juego;
  if (!g) return;
  let respuesta;
  try {
    respuesta = await invoke('servidor', { id: g.id });
  } catch (e) {
    respuesta = { en_linea: false, jugadores: 0 };
  }
  if (juego !== g) return;
  servidor = respuesta || { en_linea: false, jugadores: 0 };
  pintarServidor();
  pintar();
}

function elegir(g) {
  if (juego !== g) {
    avisoGuardado = '';
    avisoBien = false;
  }
  juego = g;
  estado = null;
  servidor = null;
  $('lema').textContent = textoNoVacio(g.lema) ? g.lema : '';
  mostrar($('ver-addons'), g.id === 'selmora');
  mostrar($('addons'), false);
  pintarBiblioteca();
  pintar();
  pintarServidor();
  refrescar();
  refrescarServidor();
}

function pulsarPrincipal() {
  if (arranqueFallido && !ocupado) {
    location.reload();
    return;
  }
  if (!estado || ocupado || !juego) return;
  const id = juego.id;
  const instalado = presente(estado.instalado);
  if (!instalado && sinRed(estado)) {
    refrescar();
  } else if (!instalado || estado.actualizar) {
    tarea(instalado ? 'Actualizando' : 'Instalando', () => invoke('instalar_juego', { id }));
  } else {
    olvidarAviso();
    invoke('jugar', { id }).catch((e) => aviso(String(e)));
  }
}

function pulsarCarpeta() {
  if (!juego) return;
  olvidarAviso();
  invoke('abrir_carpeta', { id: juego.id }).catch((e) => aviso(String(e)));
}

function pulsarDesinstalar() {
  if (!juego) return;
  const b = $('desinstalar');
  const ahora = performance.now();
  if (confirmar === 0 || ahora - confirmar > ESPERA_CONFIRMAR) {
    confirmar = ahora;
    b.textContent = '¿Seguro? Pulsa otra vez';
    // Every arming's timer puts the label back when it fires. One that fires
    // while a later arming waits (an uninstall and a new first press came
    // in between) also ends that wait: a button that reads "Desinstalar"
    // asks again at the next press, never uninstalls at once.
    const n = ++armados;
    setTimeout(() => {
      b.textContent = 'Desinstalar';
      if (n !== armados) confirmar = 0;
    }, ESPERA_CONFIRMAR);
    return;
  }
  confirmar = 0;
  b.textContent = 'Desinstalar';
  olvidarAviso();
  invoke('desinstalar_juego', { id: juego.id })
    .catch((e) => aviso(String(e)))
    .then(() => { refrescar(); });
}

// The selected game's address named by a `data-abrir` value, or ''.
function direccionDe(miembro) {
  if (!juego || !Object.hasOwn(juego, miembro) || !textoNoVacio(juego[miembro])) return '';
  return juego[miembro];
}

function abrirWeb(evento) {
  const url = direccionDe(evento.currentTarget.getAttribute('data-abrir'));
  if (!url) return;
  invoke('abrir_web', { url }).catch(() => {});
}

// ---------------------------------------------------------------------------
// Game tasks, progress and the launcher's own update.

const FASES = {
  comprobando: 'Comprobando los ficheros',
  copiando: 'Preparando la versión nueva',
  descargando: 'Descargando',
  terminando: 'Terminando',
};

function mostrarProgreso(visible) {
  mostrar($('progreso'), visible);
}

// What a cancelled install or update leaves: the bytes its download phase
// had on the disk stay in the game's folder, and the next press goes on from
// them. '' when nothing was downloaded yet.
const DETENIDA = { Instalando: 'Instalación detenida', Actualizando: 'Actualización detenida' };

function textoDetenida(nombre, informe) {
  if (!Object.hasOwn(DETENIDA, nombre) || !informe || informe.fase !== 'descargando') return '';
  const hecho = Number(informe.hecho) || 0;
  const total = Number(informe.total) || 0;
  if (hecho <= 0 || total <= 0) return '';
  return DETENIDA[nombre] + ': lo ya descargado se guarda (' + mb(Math.min(hecho, total)) + ' de ' + mb(total) +
    ') y la próxima vez sigue desde ahí.';
}

// Runs one game task; never fails. Ends once the clean-up's state refresh
// has been painted.
async function tarea(nombre, fn) {
  if (ocupado) return;
  ocupado = true;
  const id = juego ? juego.id : null;
  ultimoInforme.delete(id);
  aviso();
  pintar();
  mostrarProgreso(true);
  $('barra-lleno').style.width = '0%';
  $('progreso-texto').textContent = nombre + '…';
  try {
    await fn();
  } catch (e) {
    const texto = String(e);
    if (texto !== 'cancelado') aviso(texto);
    else if (juego && juego.id === id) aviso(textoDetenida(nombre, ultimoInforme.get(id)), true);
  }
  ocupado = false;
  mostrarProgreso(false);
  await refrescar();
  refrescarServidor();
}

function resultadoReparar(n) {
  const cuenta = Number(n) || 0;
  if (cuenta === 0) return 'Todo está bien: no hacía falta reparar nada.';
  return 'Reparado: ' + cuenta + ' ' + (cuenta === 1 ? 'fichero' : 'ficheros') + ' se han vuelto a descargar.';
}

function pulsarReparar() {
  if (!juego) return;
  const id = juego.id;
  tarea('Reparando', () => invoke('reparar_juego', { id }).then((n) => {
    setTimeout(() => aviso(resultadoReparar(n), true), 0);
  }));
}

function pulsarCancelar() {
  invoke('cancelar').catch(() => {});
}

function quedan(segundos) {
  if (segundos < 60) return Math.ceil(segundos) + ' s';
  return Math.ceil(segundos / 60) + ' min';
}

function alProgreso(evento) {
  const p = evento && evento.payload;
  if (p && typeof p.juego === 'string') ultimoInforme.set(p.juego, p);
  if (!juego || !p || p.juego !== juego.id) return;
  const total = Number(p.total) || 0;
  const hecho = Number(p.hecho) || 0;
  const velocidad = Number(p.velocidad) || 0;
  const fase = presente(p.fase) ? String(p.fase) : '';
  let fraccion;
  if (total > 0) fraccion = Math.min(1, hecho / total);
  else fraccion = fase === 'terminando' ? 1 : 0;
  $('barra-lleno').style.width = (fraccion * 100).toFixed(1) + '%';
  let texto = Object.hasOwn(FASES, fase) ? FASES[fase] : fase;
  if (total > 0) texto += ' · ' + mb(hecho) + ' de ' + mb(total);
  if (fase === 'descargando' && velocidad > 0) {
    texto += ' · ' + mb(velocidad) + '/s';
    const segundos = (total - hecho) / velocidad;
    if (segundos > 1) texto += ' · quedan ' + quedan(segundos);
  }
  $('progreso-texto').textContent = texto;
}

// The launcher update on offer in the sidebar.
function ofrecerLanzador(nueva) {
  const b = $('lanzador-actualizar');
  b.disabled = false;
  b.textContent = 'Actualizar el lanzador a la ' + nueva;
  mostrar(b, true);
}

async function actualizarLanzador(nueva) {
  if (ocupado) {
    ofrecerLanzador(nueva);
    return;
  }
  ocupado = true;
  pintar();
  const b = $('lanzador-actualizar');
  b.disabled = true;
  b.textContent = 'Actualizando el lanzador…';
  mostrar(b, true);
  mostrarProgreso(true);
  mostrar($('cancelar'), false);
  $('barra-lleno').style.width = '100%';
  $('progreso-texto').textContent = 'Actualizando Tovira Games a la ' + nueva + ': se volverá a abrir solo';
  let error = null;
  try {
    await invoke('actualizar_lanzador');
  } catch (e) {
    error = String(e);
  }
  // Reaching here means no restart: either the update failed, or the host
  // found no newer launcher any more and there is nothing left to offer.
  mostrarProgreso(false);
  mostrar($('cancelar'), true);
  ocupado = false;
  pintar();
  if (error === null) {
    mostrar(b, false);
    return;
  }
  ofrecerLanzador(nueva);
  aviso('No se ha podido actualizar el lanzador: ' + error);
}

async function mirarLanzador() {
  let r;
  try {
    r = await invoke('lanzador');
  } catch (e) {
    return;
  }
  if (!r || typeof r !== 'object') return;
  $('lanzador-version').textContent = 'Tovira Games ' + (presente(r.version) ? String(r.version) : '');
  if (!textoNoVacio(r.nueva)) return;
  const nueva = r.nueva;
  $('lanzador-actualizar').addEventListener('click', () => actualizarLanzador(nueva));
  actualizarLanzador(nueva);
}

// ---------------------------------------------------------------------------
// Add-on drawer.

let addons = null;       // last answer of ver_addons, or the failure record
let addonOcupado = '';   // name of the add-on whose task runs
let addonConfirmar = ''; // name of the add-on whose removal waits for a second click

function addonAviso(texto, bien = false) {
  const caja = $('aviso-addons');
  const t = texto === undefined || texto === null ? '' : String(texto);
  caja.textContent = t;
  caja.classList.toggle('bien', bien && t !== '');
  mostrar(caja, t !== '');
}

async function refrescarAddons() {
  try {
    addons = await invoke('ver_addons');
  } catch (e) {
    addons = { catalogo: [], instalados: [], error: String(e) };
  }
  pintarAddons();
}

async function addonTarea(nombre, fn, hecho) {
  if (addonOcupado !== '') return;
  addonOcupado = nombre;
  addonAviso('');
  pintarAddons();
  try {
    await fn();
    addonAviso(hecho, true);
  } catch (e) {
    addonAviso(String(e));
  }
  addonOcupado = '';
  await refrescarAddons();
}

function minusculas(valor) {
  return presente(valor) ? String(valor).toLowerCase() : '';
}

function casa(busqueda, campos) {
  return busqueda === '' || campos.some((c) => minusculas(c).includes(busqueda));
}

function pulsarQuitar(nombre) {
  if (addonConfirmar !== nombre) {
    addonConfirmar = nombre;
    pintarAddons();
    setTimeout(() => {
      if (addonConfirmar === nombre) {
        addonConfirmar = '';
        pintarAddons();
      }
    }, ESPERA_CONFIRMAR);
    return;
  }
  addonConfirmar = '';
  addonTarea(nombre, () => invoke('quitar_addon', { nombre }), 'Has quitado ' + nombre + '.');
}

// One card. `accion` is {texto, nombre, alPulsar}; `enlaces` are
// {texto, alPulsar, quitar} where `quitar` names the add-on a removal is for.
function tarjeta({ titulo, dato, resumen, etiqueta, nueva, accion, enlaces }) {
  const ocupada = addonOcupado !== '';
  const carta = elemento('div', 'addon');
  const fila = elemento('div', 'addon-fila');
  const textos = elemento('div');
  textos.append(elemento('div', 'addon-nombre', presente(titulo) ? String(titulo) : ''),
    elemento('div', 'addon-dato', dato));
  fila.append(textos);
  if (etiqueta) fila.append(elemento('span', nueva ? 'etiqueta nueva' : 'etiqueta', etiqueta));
  if (accion) {
    const b = boton('boton-peq', addonOcupado === accion.nombre ? '…' : accion.texto, accion.alPulsar);
    b.disabled = ocupada;
    fila.append(b);
  }
  carta.append(fila);
  if (textoNoVacio(resumen)) carta.append(elemento('div', 'addon-resumen', resumen));
  if (enlaces.length) {
    const fila2 = elemento('div', 'addon-acciones');
    for (const e of enlaces) {
      let texto = e.texto;
      if (presente(e.quitar) && addonConfirmar === e.quitar) texto = '¿Seguro? Pulsa otra vez';
      const b = boton(presente(e.quitar) ? 'enlace peligro' : 'enlace', texto, e.alPulsar);
      b.disabled = ocupada;
      fila2.append(b);
    }
    carta.append(fila2);
  }
  return carta;
}

function textoDe(v) {
  return presente(v) ? String(v) : '';
}

function pintarAddons() {
  const lista = $('lista-addons');
  lista.replaceChildren();
  if (!addons) {
    lista.textContent = 'Cargando…';
    return;
  }
  const busqueda = $('buscar-addons').value.trim().toLowerCase();
  const catalogoAddons = Array.isArray(addons.catalogo) ? addons.catalogo : [];
  const instalados = Array.isArray(addons.instalados) ? addons.instalados : [];
  const puestos = new Map();
  for (const p of instalados) puestos.set(minusculas(p.nombre), p);
  const delCatalogo = new Set(catalogoAddons.map((a) => minusculas(a.nombre)));

  const grupoInstalados = [];
  const grupoCatalogo = [];
  for (const a of catalogoAddons) {
    if (!casa(busqueda, [a.titulo, a.nombre, a.autor, a.resumen])) continue;
    const p = puestos.get(minusculas(a.nombre));
    const enlaces = [];
    if (typeof a.ficha === 'string' && a.ficha.startsWith('https://')) {
      enlaces.push({ texto: 'Ficha', alPulsar: () => { invoke('abrir_web', { url: a.ficha }).catch(() => {}); } });
    }
    const instalar = (texto) => ({
      texto,
      nombre: a.nombre,
      alPulsar: () => addonTarea(a.nombre, () => invoke('instalar_addon', { nombre: a.nombre }),
        textoDe(a.titulo) + ' ' + textoDe(a.version) + ' instalado. En el juego, /reload para cargarlo.'),
    });
    const quitar = { texto: 'Quitar', quitar: a.nombre, alPulsar: () => pulsarQuitar(a.nombre) };
    const porAutor = ' · por ' + textoDe(a.autor);
    const base = { titulo: a.titulo, resumen: a.resumen };
    if (!p) {
      grupoCatalogo.push(tarjeta({ ...base, dato: textoDe(a.version) + porAutor, accion: instalar('Instalar'), enlaces }));
    } else if (!p.del_lanzador) {
      grupoInstalados.push(tarjeta({
        ...base,
        dato: (textoDe(p.version) || '?') + ' puesto a mano · en el catálogo, ' + textoDe(a.version),
        etiqueta: 'A mano', accion: instalar('Usar el del catálogo'), enlaces,
      }));
    } else if (textoDe(p.version) === textoDe(a.version)) {
      grupoInstalados.push(tarjeta({
        ...base, dato: textoDe(a.version) + porAutor, etiqueta: 'Instalado', enlaces: [...enlaces, quitar],
      }));
    } else {
      grupoInstalados.push(tarjeta({
        ...base, dato: textoDe(p.version) + ' → ' + textoDe(a.version) + porAutor,
        etiqueta: 'Nueva versión', nueva: true, accion: instalar('Actualizar'), enlaces: [...enlaces, quitar],
      }));
    }
  }
  for (const p of instalados) {
    if (delCatalogo.has(minusculas(p.nombre))) continue;
    if (!casa(busqueda, [p.titulo, p.nombre, p.notas])) continue;
    const v = textoDe(p.version) || 'sin versión';
    if (p.del_lanzador) {
      grupoInstalados.push(tarjeta({
        titulo: p.titulo, resumen: p.notas, dato: v + ' · ya no está en el catálogo', etiqueta: 'Retirado',
        enlaces: [{ texto: 'Quitar', quitar: p.nombre, alPulsar: () => pulsarQuitar(p.nombre) }],
      }));
    } else {
      grupoInstalados.push(tarjeta({
        titulo: p.titulo, resumen: p.notas, dato: v + ' · puesto a mano', etiqueta: 'A mano', enlaces: [],
      }));
    }
  }

  const seccion = (texto) => elemento('div', 'seccion addons-seccion', texto);
  if (grupoInstalados.length) lista.append(seccion('Instalados'), ...grupoInstalados);
  lista.append(seccion('Catálogo'));
  if (grupoCatalogo.length) {
    lista.append(...grupoCatalogo);
  } else {
    let texto = 'Ya tienes todos los del catálogo.';
    if (textoNoVacio(addons.error)) texto = 'No se puede leer el catálogo: ' + addons.error;
    else if (busqueda !== '') texto = 'Nada coincide con la búsqueda.';
    lista.append(elemento('div', 'nota', texto));
  }
}

function abrirAddons() {
  mostrar($('addons'), true);
  addonAviso('');
  refrescarAddons();
}

function abrirSubida(evento) {
  const destino = evento.currentTarget.getAttribute('data-abrir-addons');
  if (!juego || !textoNoVacio(juego.web)) return;
  const web = juego.web.endsWith('/') ? juego.web.slice(0, -1) : juego.web;
  invoke('abrir_web', { url: web + '/addons/' + destino }).catch(() => {});
}

// ---------------------------------------------------------------------------
// Start-up.

$('principal').addEventListener('click', pulsarPrincipal);
$('carpeta').addEventListener('click', pulsarCarpeta);
$('desinstalar').addEventListener('click', pulsarDesinstalar);
for (const b of document.querySelectorAll('[data-abrir]')) b.addEventListener('click', abrirWeb);
$('reparar').addEventListener('click', pulsarReparar);
$('cancelar').addEventListener('click', pulsarCancelar);
$('ver-addons').addEventListener('click', abrirAddons);
$('cerrar-addons').addEventListener('click', () => mostrar($('addons'), false));
$('buscar-addons').addEventListener('input', pintarAddons);
$('carpeta-addons').addEventListener('click', () => {
  invoke('abrir_carpeta_addons').catch((e) => addonAviso(String(e)));
});
for (const b of document.querySelectorAll('[data-abrir-addons]')) b.addEventListener('click', abrirSubida);

try {
  Promise.resolve(listen('progreso', alProgreso)).catch(() => {});
} catch (e) {
  // Without the event the tasks still run; only the bar stays still.
}

// Loading: nothing is selected, so nothing but the page itself acts yet.
pintar();
if (versionDelPuente) $('lanzador-version').textContent = 'Tovira Games ' + versionDelPuente;

(async () => {
  try {
    catalogo = await invoke('ver_catalogo');
    pintarBiblioteca();
    if (catalogo && Array.isArray(catalogo.juegos) && catalogo.juegos.length) elegir(catalogo.juegos[0]);
  } catch (e) {
    catalogo = null;
    arranqueFallido = true;
    pintar();
    pintarServidor();
    aviso('No se puede conectar con la web de los juegos: ' + String(e));
  }
  mirarLanzador();
  setInterval(refrescarServidor, 30000);
  setInterval(() => { if (!ocupado) refrescar(); }, 600000);
})();
