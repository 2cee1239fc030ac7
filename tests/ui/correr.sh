#!/usr/bin/env bash
# Installs the test's npm packages from its lock file and drives the page in
# headless Chromium. Exits 77 (skipped) when Chromium is not on the machine.
set -euo pipefail
aqui="$(cd "$(dirname "$0")" && pwd)"
chromium="${TOVIRA_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "no está $chromium: se salta la prueba de la página" >&2
  exit 77
fi
cd "$aqui"
npm ci --no-audit --no-fund --loglevel=error
exec node --test --test-concurrency=1 panel.test.mjs tareas.test.mjs addons.test.mjs maqueta.test.mjs
