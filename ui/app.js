'use strict';
// The page's script. The host bridge, injected before any script of the page,
// is the page's only way to the launcher: `invoke` calls a command by name with
// an object of arguments, `listen` subscribes to an event of the host.
const { invoke, listen } = window.tovira;

// The page is alive: the bridge answered and the launcher's version is shown.
document.documentElement.dataset.puente = 'listo';
invoke('lanzador').then(
  (lanzador) => {
    const version = document.getElementById('lanzador-version');
    if (version && lanzador && lanzador.version) version.textContent = 'Lanzador ' + lanzador.version;
  },
  () => {},
);
listen('progreso', () => {}).catch(() => {});
