#!/usr/bin/env python3
"""The window shell under Xvfb: one case per run.

  prueba_ventana.py --programa PATH --caso CASO
  prueba_ventana.py --programa PATH --caso demo [--construccion CARPETA | --demo CARPETA] [--capturas CARPETA]

The cases puente, pantalla, segunda, despachador and demo drive the test
program (programa_ventana); the cases tovira_* drive the launcher itself;
tovira_actualizacion drives a build of it that trusts a test key
(--programa), with the next build (--siguiente, version --version-siguiente),
the key's secret file (--clave) and its built-in update host (--anfitrion).
The case demo runs scripts/demo with the programs of --construccion (or takes
the demo folder --demo that scripts/demo-ventana serves), opens the real page
with the launcher's dispatcher on that catalogue and checks what it paints;
with --capturas it leaves there ventana.png (the library) and addons.png (the
add-on drawer); with --actualizar (for a host that serves the game slowly)
the page then starts the update, shows its progress midway (progreso.png)
and cancels it (cancelada.png: the update offered again, and the notice of
what the cancelled download keeps). Every case
starts its own X server on a free display (and openbox where the window
manager matters), with private runtime, cache and data folders, so cases can
run side by side. Exit code 0 when the case holds.
"""
import argparse
import ctypes
import http.server
import json
import os
import queue
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ESPERA = 120  # seconds; generous for sanitizer builds on busy machines
TITULO = "Tovira Games"
RAIZ = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
OPCIONES = argparse.Namespace()


class Fallo(Exception):
    pass


def comprobar(condicion, texto):
    if not condicion:
        raise Fallo(texto)


class Programa:
    """A running copy of the shell whose standard output is read line by line."""

    def __init__(self, orden, entorno):
        self.proceso = subprocess.Popen(orden, env=entorno, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.lineas = queue.Queue()
        self.errores = []
        threading.Thread(target=self._leer, args=(self.proceso.stdout, self.lineas.put), daemon=True).start()
        threading.Thread(target=self._leer, args=(self.proceso.stderr, self.errores.append), daemon=True).start()

    @staticmethod
    def _leer(flujo, destino):
        for linea in flujo:
            destino(linea.rstrip("\n"))

    def esperar_linea(self, prefijo, espera=ESPERA):
        limite = time.monotonic() + espera
        vistas = []
        while time.monotonic() < limite:
            try:
                linea = self.lineas.get(timeout=0.5)
            except queue.Empty:
                if self.proceso.poll() is not None and self.lineas.empty():
                    break
                continue
            vistas.append(linea)
            if linea.startswith(prefijo):
                return linea
        raise Fallo(f"no llegó «{prefijo}»; salida: {vistas}; errores: {self.errores[-20:]}")

    def terminar(self):
        if self.proceso.poll() is None:
            self.proceso.terminate()
            try:
                self.proceso.wait(10)
            except subprocess.TimeoutExpired:
                self.proceso.kill()
                self.proceso.wait()


def arrancar_xvfb():
    """Xvfb on a display number drawn at random from a wide range, and that
    display. Never the lowest free number: a server that ends lets its number
    go before it removes its socket file, and a server that takes the number
    at that moment replaces the file, which the ending one then removes; the
    window's web process, sandboxed, reaches the server only through that
    file. Cases run side by side, so the lowest free number is often one that
    a case has just given up."""
    for _ in range(20):
        numero = random.randrange(200, 30000)
        if os.path.exists(f"/tmp/.X{numero}-lock") or os.path.exists(f"/tmp/.X11-unix/X{numero}"):
            continue
        lectura, escritura = os.pipe()
        # -noreset: by default the server resets whenever its last client
        # leaves, and refuses connections meanwhile; the test's own xwininfo
        # calls would then make the program's first connection fail at random.
        # -displayfd: the number comes back once the server listens.
        xvfb = subprocess.Popen(
            ["Xvfb", f":{numero}", "-displayfd", str(escritura), "-noreset", "-screen", "0", "1600x1000x24",
             "-nolisten", "tcp"],
            pass_fds=(escritura,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(escritura)
        with os.fdopen(lectura) as f:
            dado = f.readline().strip()
        if dado == str(numero):
            return xvfb, ":" + dado
        xvfb.wait()  # the number was taken meanwhile: another one
    raise Fallo("Xvfb no dio pantalla")


class Pantalla:
    """Xvfb on a display of its own, optionally with openbox."""

    def __init__(self, carpeta, con_gestor):
        self.xvfb, self.display = arrancar_xvfb()
        self.gestor = None
        if con_gestor:
            entorno = dict(os.environ, DISPLAY=self.display, HOME=carpeta)
            self.gestor = subprocess.Popen(["openbox", "--sm-disable"], env=entorno,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            limite = time.monotonic() + ESPERA
            while "_NET_SUPPORTING_WM_CHECK(WINDOW)" not in self.xprop("-root", "_NET_SUPPORTING_WM_CHECK"):
                comprobar(time.monotonic() < limite, "openbox no arrancó")
                time.sleep(0.2)

    def xprop(self, *argumentos):
        r = subprocess.run(["xprop", "-display", self.display, *argumentos], capture_output=True, text=True)
        return r.stdout

    def ventana(self):
        """The id of the client window titled TITULO, or None. The toolkit's
        hidden 10×10 leader window carries the title too and is skipped."""
        r = subprocess.run(["xwininfo", "-display", self.display, "-root", "-tree"], capture_output=True, text=True)
        for linea in r.stdout.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "' + re.escape(TITULO) + r'".*\)\s+(\d+)x(\d+)[+-]', linea)
            if m and int(m.group(2)) > 100:
                return m.group(1)
        return None

    def cerrar(self):
        for p in (self.gestor, self.xvfb):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()


def entorno_de_prueba(carpeta, display):
    ejecucion = os.path.join(carpeta, "ejecucion")
    os.makedirs(ejecucion, mode=0o700)
    entorno = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "WAYLAND_", "XDG_"))}
    entorno.update({
        "DISPLAY": display,
        "GDK_BACKEND": "x11",
        "HOME": carpeta,
        "XDG_RUNTIME_DIR": ejecucion,
        "XDG_CACHE_HOME": os.path.join(carpeta, "cache"),
        "XDG_DATA_HOME": os.path.join(carpeta, "datos"),
        "XDG_CONFIG_HOME": os.path.join(carpeta, "config"),
        "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
        "NO_AT_BRIDGE": "1",
    })
    # The toolkit keeps caches alive until the process ends; leak reports
    # about them say nothing of the shell.
    entorno["ASAN_OPTIONS"] = (entorno.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    # Nothing leaves this machine: the launcher's addresses point at a port
    # that refuses, and a request to any other host meets a proxy that
    # refuses too, while 127.0.0.1 is reached directly.
    cerrada = f"http://127.0.0.1:{PUERTO_CERRADO.getsockname()[1]}"
    entorno.update({
        "TOVIRA_CATALOGO": cerrada + "/descargas/escritorio/catalogo.json",
        "TOVIRA_ADDONS": cerrada + "/api/addons",
        "TOVIRA_RAIZ": os.path.join(carpeta, "juegos"),
        "TOVIRA_DOCUMENTOS": os.path.join(carpeta, "documentos"),
    })
    for variable in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        entorno[variable] = cerrada
    entorno["no_proxy"] = entorno["NO_PROXY"] = "127.0.0.1,localhost"
    return entorno


def _puerto_cerrado():
    """A port on 127.0.0.1 held bound but never listening: connections to it
    are refused at once, and nobody else can take it meanwhile."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s


PUERTO_CERRADO = _puerto_cerrado()


class ServidorDePrueba:
    """A small HTTP host on 127.0.0.1 that serves fixed documents and keeps
    every request (path and headers); over HTTPS with `tls`, a certificate
    and key file pair. `documentos` may change while it serves."""

    def __init__(self, documentos, tls=None):
        self.peticiones = []
        cerrojo = threading.Lock()
        este = self

        class Manejador(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with cerrojo:
                    este.peticiones.append((self.path, dict(self.headers)))
                ruta = self.path.split("?", 1)[0]
                cuerpo = documentos.get(ruta)
                if cuerpo is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(cuerpo)))
                self.end_headers()
                self.wfile.write(cuerpo)

            def log_message(self, *argumentos):
                pass

        self.servidor = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Manejador)
        esquema = "http"
        if tls is not None:
            import ssl
            contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            contexto.load_cert_chain(*tls)
            # Each connection's handshake happens on its own thread, at its
            # first read: one that never finishes holds up no other.
            self.servidor.socket = contexto.wrap_socket(self.servidor.socket, server_side=True,
                                                        do_handshake_on_connect=False)
            esquema = "https"
        self.base = f"{esquema}://127.0.0.1:{self.servidor.server_address[1]}"
        threading.Thread(target=self.servidor.serve_forever, daemon=True).start()

    def pedidas(self, ruta):
        return [cabeceras for camino, cabeceras in self.peticiones if camino.split("?", 1)[0] == ruta]

    def cerrar(self):
        self.servidor.shutdown()
        self.servidor.server_close()


def esperar(condicion, texto, espera=ESPERA):
    limite = time.monotonic() + espera
    while time.monotonic() < limite:
        valor = condicion()
        if valor:
            return valor
        time.sleep(0.2)
    raise Fallo(texto)


def caso_puente(programa, pantalla, entorno, carpeta):
    copia = Programa([programa, "--pagina", "prueba"], entorno)
    try:
        linea = copia.esperar_linea("INFORME ")
        r = json.loads(linea[len("INFORME "):])
        comprobar("error" not in r, f"la página falló: {r.get('error')}")
        esperado = {
            "guionEnLinea": False,
            "fondo": "rgb(1, 2, 3)",
            "eco": {"id": "selmora", "n": 1, "lista": [True, None, "ñ→"]},
            "claves": ["z", "a", "m"],
            "tarde": {"tarde": True},
            "fallar": "fallo de prueba «x»",
            "desconocida": "Command no_existe not found",
            "acl": "Command plugin:window|set_title not allowed by ACL",
            "actualizador": "Command plugin:updater|check not allowed by ACL",
            "concedidaSinServicio": "la orden plugin:app|version no está disponible en esta ventana",
            "progreso": {"event": "progreso",
                         "payload": {"juego": "selmora", "fase": "descargando", "hecho": 5, "total": 10}},
            "soltar": "function",
            "tempranos": [{"temprano": True},
                          {"juego": "selmora", "fase": "descargando", "hecho": 5, "total": 10}],
            "puenteFijo": "function",
        }
        for clave, valor in esperado.items():
            comprobar(r.get(clave) == valor, f"{clave}: {r.get(clave)!r} en lugar de {valor!r}")
        comprobar(any(v.startswith("script-src") for v in r.get("violaciones", [])),
                  f"la política no señaló el guion en línea: {r.get('violaciones')}")
    finally:
        copia.terminar()


def colores(imagen):
    """Distinct colours of a PNG and the share of the most common one."""
    r = subprocess.run(["convert", imagen, "-format", "%c", "histogram:info:-"],
                       capture_output=True, text=True, check=True)
    cuentas = [int(m.group(1)) for m in re.finditer(r"^\s*(\d+):", r.stdout, re.M)]
    return len(cuentas), max(cuentas) / sum(cuentas)


def caso_pantalla(programa, pantalla, entorno, carpeta):
    copia = Programa([programa, "--pagina", "real"], entorno)
    try:
        copia.esperar_linea("ORDEN ")  # the page's script is running: its first call
        ventana = esperar(pantalla.ventana, "no apareció la ventana")
        propiedades = pantalla.xprop("-id", ventana)
        comprobar(f'_NET_WM_NAME(UTF8_STRING) = "{TITULO}"' in propiedades, "título")
        comprobar("program specified minimum size: 940 by 580" in propiedades, "tamaño mínimo")
        comprobar('"vod.udozivezado.varezedu"' in propiedades, "clase de la ventana")
        icono = pantalla.xprop("-id", ventana, "-notype", "_NET_WM_ICON")
        comprobar(re.search(r"_NET_WM_ICON =\s*(Icon \(128 x 128\)|128, 128)", icono) is not None, "icono de 128×128")
        geometria = subprocess.run(["xwininfo", "-display", pantalla.display, "-id", ventana],
                                   capture_output=True, text=True).stdout
        comprobar("Width: 1180" in geometria and "Height: 700" in geometria, f"tamaño: {geometria}")
        # Painting follows the first script by a moment; a page still blank
        # after that counts as a failure.
        imagen = os.path.join(carpeta, "pantalla.png")
        def pintada():
            subprocess.run(["import", "-display", pantalla.display, "-window", ventana, imagen], check=True,
                           capture_output=True)
            distintos, mayoria = colores(imagen)
            return distintos >= 50 and mayoria < 0.97
        esperar(pintada, f"la ventana sigue en blanco: {colores(imagen) if os.path.exists(imagen) else None}", 60)
        # The loading state: the page's own background colour dominates, not
        # the web view's default white.
        r = subprocess.run(["convert", imagen, "-resize", "1x1!", "-format", "%[fx:int(255*r)],%[fx:int(255*g)],"
                            "%[fx:int(255*b)]", "info:"], capture_output=True, text=True, check=True)
        rojo, verde, azul = (int(x) for x in r.stdout.split(","))
        comprobar(max(rojo, verde, azul) < 128, f"color medio {rojo},{verde},{azul}: no es la página oscura")
        destino = os.environ.get("TOVIRA_CAPTURA")
        if destino:
            shutil.copy(imagen, destino)
    finally:
        copia.terminar()


def estado_wm(pantalla, ventana):
    texto = pantalla.xprop("-id", ventana, "WM_STATE")
    m = re.search(r"window state: (\w+)", texto)
    return m.group(1) if m else ""


def caso_segunda(programa, pantalla, entorno, carpeta):
    primera = Programa([programa, "--pagina", "prueba", "--minimizar-al-informar"], entorno)
    try:
        primera.esperar_linea("MINIMIZADA")
        ventana = esperar(pantalla.ventana, "no apareció la ventana")
        esperar(lambda: estado_wm(pantalla, ventana) == "Iconic", "la ventana no se minimizó")

        segunda = subprocess.run([programa, "--pagina", "prueba", "--argumento-ignorado"], env=entorno,
                                 capture_output=True, text=True, timeout=ESPERA)
        comprobar(segunda.returncode == 0, f"la segunda copia salió con {segunda.returncode}: {segunda.stderr}")
        comprobar("ORDEN" not in segunda.stdout, f"la segunda copia abrió su página: {segunda.stdout}")
        linea = primera.esperar_linea("OTRA_INSTANCIA")
        comprobar("--argumento-ignorado" in linea, f"entrega: {linea}")

        esperar(lambda: estado_wm(pantalla, ventana) == "Normal", "la ventana sigue minimizada")
        def activa():
            m = re.search(r"window id # (0x[0-9a-f]+)", pantalla.xprop("-root", "_NET_ACTIVE_WINDOW"))
            return m is not None and int(m.group(1), 16) == int(ventana, 16)
        esperar(activa, "la ventana no recibió el foco")
    finally:
        primera.terminar()


JUEGOS = [
    {"id": "selmora", "nombre": "World of Selmora", "lema": "Un mundo que no duerme",
     "web": "https://selmora.example/", "noticias": "https://selmora.example/noticias", "mundo": "mundo/selmora.json",
     "plataformas": {"windows": "selmora/version.json"}, "argumentos": ["--sin-intro"]},
    {"id": "sin-mundo", "nombre": "Sin mundo", "lema": "", "web": "", "noticias": "", "mundo": "",
     "plataformas": {}, "argumentos": []},
]


def caso_despachador(programa, pantalla, entorno, carpeta):
    """Calls from a page through the bridge reach the launcher's dispatcher
    and its commands, which fetch from a host on 127.0.0.1."""
    catalogo = "/descargas/escritorio/catalogo.json"
    mundo = "/descargas/escritorio/mundo/selmora.json"
    servidor_web = ServidorDePrueba({
        catalogo: json.dumps({"formato": "rirozurozaz.catalogo/1", "nombre": "Tovira de prueba",
                              "juegos": JUEGOS}).encode(),
        mundo: json.dumps({"activo": True, "jugadores": 42, "mundos": {"eu": {"contenido": "base"}}}).encode(),
    })
    entorno = dict(entorno, TOVIRA_CATALOGO=servidor_web.base + catalogo)
    copia = Programa([programa, "--pagina", "orden", "--despachador", "real"], entorno)
    try:
        linea = copia.esperar_linea("INFORME ")
        r = json.loads(linea[len("INFORME "):])
        comprobar("error" not in r, f"la página falló: {r.get('error')}")
        vista = {"valor": {"nombre": "Tovira de prueba", "plataforma": "linux", "juegos": JUEGOS}}
        no_esta = "Command {} not found"
        esperado = {
            "catalogo": vista,
            "catalogoOtraVez": vista,
            "servidor": {"valor": {"en_linea": True, "jugadores": 42, "contenido": "base"}},
            "sinMundo": {"valor": {"en_linea": False, "jugadores": 0, "contenido": None}},
            "ajeno": {"error": "no hay ningún juego «ajeno»"},
            "desconocida": {"error": no_esta.format("no_existe")},
            "mayusculas": {"error": no_esta.format("VER_CATALOGO")},
            "sinId": {"error": "invalid args `id` for command `estado_juego`: "
                               "command estado_juego missing required key id"},
            "urlNoTexto": {"error": "invalid args `url` for command `abrir_web`: type must be string, but is number"},
        }
        for clave, valor in esperado.items():
            comprobar(r.get(clave) == valor, f"{clave}: {r.get(clave)!r} en lugar de {valor!r}")
        # The catalogue is kept in the one state the shell holds for the run.
        pedidas = servidor_web.pedidas(catalogo)
        comprobar(len(pedidas) == 1, f"el catálogo se pidió {len(pedidas)} veces")
        comprobar(len(servidor_web.pedidas(mundo)) == 1, f"peticiones: {[p for p, _ in servidor_web.peticiones]}")
        cabeceras = {k.lower(): v for k, v in pedidas[0].items()}
        comprobar(cabeceras.get("user-agent") == "RirozuRozaz/0.1.3", f"User-Agent: {cabeceras.get('user-agent')}")
        comprobar(cabeceras.get("cache-control") == "no-cache", f"Cache-Control: {cabeceras.get('cache-control')}")
    finally:
        copia.terminar()
        servidor_web.cerrar()


def ventanas(pantalla):
    """How many client windows titled TITULO the display holds."""
    r = subprocess.run(["xwininfo", "-display", pantalla.display, "-root", "-tree"], capture_output=True, text=True)
    return sum(1 for linea in r.stdout.splitlines()
               if (m := re.match(r'\s*0x[0-9a-f]+ "' + re.escape(TITULO) + r'".*\)\s+(\d+)x\d+[+-]', linea))
               and int(m.group(1)) > 100)


def minimizar(pantalla, ventana):
    """Asks the window manager to iconify `ventana`, as a user would."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x11.XIconifyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    conexion = x11.XOpenDisplay(pantalla.display.encode())
    comprobar(conexion, f"no se abrió la pantalla {pantalla.display}")
    try:
        comprobar(x11.XIconifyWindow(conexion, int(ventana, 16), x11.XDefaultScreen(conexion)) != 0, "XIconifyWindow")
        x11.XFlush(conexion)
    finally:
        x11.XCloseDisplay(conexion)


class _MensajeCliente(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class _Evento(ctypes.Union):
    _fields_ = [("cliente", _MensajeCliente), ("relleno", ctypes.c_long * 24)]


def pedir_cierre(pantalla, ventana):
    """Sends `ventana` the window manager's close request (WM_DELETE_WINDOW),
    as the close button of its title bar does."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Evento)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    conexion = x11.XOpenDisplay(pantalla.display.encode())
    comprobar(conexion, f"no se abrió la pantalla {pantalla.display}")
    try:
        evento = _Evento()
        evento.cliente.type = 33  # ClientMessage
        evento.cliente.window = int(ventana, 16)
        evento.cliente.message_type = x11.XInternAtom(conexion, b"WM_PROTOCOLS", 0)
        evento.cliente.format = 32
        evento.cliente.l[0] = x11.XInternAtom(conexion, b"WM_DELETE_WINDOW", 0)
        comprobar(x11.XSendEvent(conexion, int(ventana, 16), 0, 0, ctypes.byref(evento)) != 0, "XSendEvent")
        x11.XFlush(conexion)
    finally:
        x11.XCloseDisplay(conexion)


def abrir_tovira(programa, pantalla, entorno):
    """The launcher started without a switch, and its main window."""
    copia = Programa([programa], entorno)

    def abierta():
        codigo = copia.proceso.poll()
        comprobar(codigo is None, f"el lanzador terminó con {codigo}: {copia.errores[-20:]}")
        return pantalla.ventana()
    try:
        ventana = esperar(abierta, "no apareció la ventana")
    except Fallo:
        copia.terminar()
        raise
    return copia, ventana


class ServidorMudo:
    """A host on 127.0.0.1 that takes connections and never answers, until
    `soltar` closes them: a request to it stays on its way. With `oir`, it
    keeps the head of each request instead and closes the connection."""

    def __init__(self, oir=False):
        self.escucha = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.escucha.bind(("127.0.0.1", 0))
        self.escucha.listen(16)
        self.base = f"http://127.0.0.1:{self.escucha.getsockname()[1]}"
        self.conexiones = []
        self.cabezas = []
        self.oir = oir
        threading.Thread(target=self._aceptar, daemon=True).start()

    def _aceptar(self):
        while True:
            try:
                conexion, _ = self.escucha.accept()
            except OSError:
                return
            if not self.oir:
                self.conexiones.append(conexion)
                continue
            conexion.settimeout(10)
            cabeza = b""
            try:
                while b"\r\n\r\n" not in cabeza and len(cabeza) < 65536:
                    trozo = conexion.recv(4096)
                    if not trozo:
                        break
                    cabeza += trozo
            except OSError:
                pass
            conexion.close()
            self.cabezas.append(cabeza.decode("latin-1"))

    def soltar(self):
        self.escucha.close()
        for conexion in self.conexiones:
            conexion.close()


def caso_tovira_pantalla(programa, pantalla, entorno, carpeta):
    """The window and the page as they first look: the catalogue the page
    asks for at load is on its way, so the page shows its loading state."""
    mudo = ServidorMudo()
    entorno = dict(entorno, TOVIRA_CATALOGO=mudo.base + "/descargas/escritorio/catalogo.json")
    try:
        copia, ventana = abrir_tovira(programa, pantalla, entorno)
    except Fallo:
        mudo.soltar()
        raise
    try:
        esperar(lambda: mudo.conexiones, "el lanzador no pidió el catálogo")
        propiedades = pantalla.xprop("-id", ventana)
        comprobar(f'_NET_WM_NAME(UTF8_STRING) = "{TITULO}"' in propiedades, "título")
        comprobar('"vod.udozivezado.varezedu"' in propiedades, "clase de la ventana")
        geometria = subprocess.run(["xwininfo", "-display", pantalla.display, "-id", ventana],
                                   capture_output=True, text=True).stdout
        comprobar("Width: 1180" in geometria and "Height: 700" in geometria, f"tamaño: {geometria}")
        imagen = os.path.join(carpeta, "tovira.png")

        def pintada():
            subprocess.run(["import", "-display", pantalla.display, "-window", ventana, imagen], check=True,
                           capture_output=True)
            distintos, mayoria = colores(imagen)
            return distintos >= 200 and mayoria < 0.9
        esperar(pintada, f"la ventana sigue en blanco: {colores(imagen) if os.path.exists(imagen) else None}", 60)
        r = subprocess.run(["convert", imagen, "-resize", "1x1!", "-format", "%[fx:int(255*r)],%[fx:int(255*g)],"
                            "%[fx:int(255*b)]", "info:"], capture_output=True, text=True, check=True)
        rojo, verde, azul = (int(x) for x in r.stdout.split(","))
        comprobar(max(rojo, verde, azul) < 128, f"color medio {rojo},{verde},{azul}: no es la página oscura")
        comprobar(copia.proceso.poll() is None, f"el lanzador terminó: {copia.errores[-20:]}")
        destino = os.environ.get("TOVIRA_CAPTURA")
        if destino:
            shutil.copy(imagen, destino)
        # Closing the window ends the program, and with success, once the
        # fetch still running has failed.
        mudo.soltar()
        pedir_cierre(pantalla, ventana)
        try:
            codigo = copia.proceso.wait(ESPERA)
        except subprocess.TimeoutExpired:
            raise Fallo("el lanzador sigue en marcha con la ventana cerrada")
        comprobar(codigo == 0, f"el lanzador salió con {codigo}: {copia.errores[-20:]}")
    finally:
        copia.terminar()
        mudo.soltar()


def caso_tovira_pagina(programa, pantalla, entorno, carpeta):
    """The page asks the launcher for its catalogue at load, then for the
    first game's state and world, and for the launcher's version: each call
    crosses the bridge into the launcher's dispatcher, whose commands fetch
    from a host on 127.0.0.1 (and the updater through a proxy there)."""
    base = "/descargas/escritorio/"
    juego = dict(JUEGOS[0], plataformas={"windows": "juegos/selmora/windows/version.json",
                                         "linux": "juegos/selmora/linux/version.json"})
    servidor_web = ServidorDePrueba({
        base + "catalogo.json": json.dumps({"formato": "rirozurozaz.catalogo/1", "nombre": "Tovira de prueba",
                                            "juegos": [juego, JUEGOS[1]]}).encode(),
        base + "mundo/selmora.json": json.dumps({"activo": True, "jugadores": 7}).encode(),
    })
    # Requests for other hosts go to a proxy that notes them and refuses.
    apoderado = ServidorMudo(oir=True)
    entorno = dict(entorno, TOVIRA_CATALOGO=servidor_web.base + base + "catalogo.json")
    for variable in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        entorno[variable] = apoderado.base
    copia = None
    try:
        copia, ventana = abrir_tovira(programa, pantalla, entorno)
        version = base + "juegos/selmora/linux/version.json"

        def pedido_todo():
            comprobar(copia.proceso.poll() is None, f"el lanzador terminó: {copia.errores[-20:]}")
            return servidor_web.pedidas(version) and servidor_web.pedidas(base + "mundo/selmora.json")
        esperar(pedido_todo, f"la página no pidió el estado y el mundo: {[p for p, _ in servidor_web.peticiones]}")
        caminos = [camino for camino, _ in servidor_web.peticiones]
        comprobar(len(servidor_web.pedidas(base + "catalogo.json")) == 1, f"peticiones: {caminos}")
        comprobar(not servidor_web.pedidas(base + "juegos/selmora/windows/version.json"), f"peticiones: {caminos}")
        comprobar(all(re.fullmatch(re.escape(version) + r"\?c=\d+", c) for c in caminos if c.startswith(version)),
                  f"el documento de versión sin el par c: {caminos}")
        for _, cabeceras in servidor_web.peticiones:
            agente = {k.lower(): v for k, v in cabeceras.items()}.get("user-agent")
            comprobar(agente == "RirozuRozaz/0.1.3", f"User-Agent: {agente}")
        # The page asks for the launcher's version at load too: the updater
        # checks the update document on the maker's web host over HTTPS.
        esperar(lambda: apoderado.cabezas, "el actualizador no pidió el documento de actualización")
        comprobar(re.match(r"CONNECT [^ ]+:443 HTTP/1\.1\r\n", apoderado.cabezas[0]) is not None,
                  f"al apoderado llegó: {apoderado.cabezas}")
    finally:
        if copia is not None:
            copia.terminar()
        servidor_web.cerrar()
        apoderado.soltar()


def caso_tovira_segunda(programa, pantalla, entorno, carpeta):
    primera, ventana = abrir_tovira(programa, pantalla, entorno)
    try:
        esperar(lambda: estado_wm(pantalla, ventana) == "Normal", "la ventana no llegó a mostrarse")
        minimizar(pantalla, ventana)
        esperar(lambda: estado_wm(pantalla, ventana) == "Iconic", "la ventana no se minimizó")

        segunda = subprocess.run([programa, "--argumento-ignorado"], env=entorno, capture_output=True, text=True,
                                 timeout=ESPERA)
        comprobar(segunda.returncode == 0, f"la segunda copia salió con {segunda.returncode}: {segunda.stderr}")
        esperar(lambda: estado_wm(pantalla, ventana) == "Normal", "la ventana sigue minimizada")

        def activa():
            m = re.search(r"window id # (0x[0-9a-f]+)", pantalla.xprop("-root", "_NET_ACTIVE_WINDOW"))
            return m is not None and int(m.group(1), 16) == int(ventana, 16)
        esperar(activa, "la ventana no recibió el foco")
        comprobar(ventanas(pantalla) == 1, f"hay {ventanas(pantalla)} ventanas del lanzador")
        comprobar(primera.proceso.poll() is None, f"la primera copia terminó: {primera.errores[-20:]}")
    finally:
        primera.terminar()


def caso_tovira_arranque(programa, pantalla, entorno, carpeta):
    """At start-up, before the window opens, the old builds of an installed
    game that nothing runs from are gone (kept for a game that ran meanwhile,
    say); the installed build and a work folder, which resumes, stay."""
    juego = os.path.join(entorno["TOVIRA_RAIZ"], "uno")
    for ruta, contenido in (("v2/juego.sh", "#!/bin/sh\n"), ("v1/viejo.pak", "viejo"),
                            ("v2.vieja/viejo.pak", "apartado"), ("v3.parcial/x.part", "a medias")):
        os.makedirs(os.path.dirname(os.path.join(juego, ruta)), exist_ok=True)
        with open(os.path.join(juego, ruta), "w") as f:
            f.write(contenido)
    indice = {"formato": "rirozurozaz.indice/1", "juego": "uno", "plataforma": "windows", "codigo": 2,
              "contenido": "", "ejecutable": "juego.sh", "bytes": 10,
              "ficheros": [{"ruta": "juego.sh", "bytes": 10, "sha256": "a" * 64}]}
    with open(os.path.join(juego, "instalado.json"), "w") as f:
        json.dump({"codigo": 2, "carpeta": "v2", "indice": indice}, f, indent=2)
    copia, _ = abrir_tovira(programa, pantalla, entorno)
    try:
        quedan = sorted(os.listdir(juego))
        comprobar(quedan == ["instalado.json", "v2", "v3.parcial"], f"en la carpeta del juego: {quedan}")
    finally:
        copia.terminar()


def caso_tovira_consola(programa, pantalla, entorno, carpeta):
    """A console test beside a running window copy runs on its own and ends
    with its own code; the window copy goes on."""
    primera, ventana = abrir_tovira(programa, pantalla, entorno)
    try:
        # No toolkit runs in a console test, so leaks count there.
        consola = dict(entorno, ASAN_OPTIONS=entorno["ASAN_OPTIONS"] + ":detect_leaks=1")
        prueba = subprocess.run([programa, "--prueba-instalar"], env=consola, capture_output=True, text=True,
                                timeout=ESPERA)
        comprobar(prueba.returncode == 1, f"la prueba salió con {prueba.returncode}: {prueba.stdout} {prueba.stderr}")
        lineas = prueba.stderr.splitlines()
        comprobar(any(l.startswith("ERROR: ") and "127.0.0.1" in l for l in lineas), f"salida: {prueba.stderr}")
        comprobar(ventanas(pantalla) == 1, f"hay {ventanas(pantalla)} ventanas del lanzador")
        comprobar(primera.proceso.poll() is None, f"la copia con ventana terminó: {primera.errores[-20:]}")
        comprobar(pantalla.ventana() == ventana, "la ventana cambió")
    finally:
        primera.terminar()



class AnfitrionSeguro:
    """An HTTPS host for one host name, reached through a proxy on
    127.0.0.1 that tunnels every CONNECT to it: the launcher's built-in
    update address, with a certificate of a test CA (`ca`, for
    SSL_CERT_FILE). Serves fixed bodies and keeps every path asked."""

    def __init__(self, carpeta, nombre):
        self.documentos = {}
        self.ca = os.path.join(carpeta, "ca.pem")
        clave_ca, clave, pedido, certificado = (os.path.join(carpeta, n) for n in ("ca.key", "srv.key", "srv.csr",
                                                                                     "srv.pem"))
        extension = os.path.join(carpeta, "srv.ext")
        with open(extension, "w") as f:
            f.write(f"subjectAltName=DNS:{nombre}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        curva = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for orden in (["openssl", "req", "-x509", *curva, "-keyout", clave_ca, "-out", self.ca, "-days", "2",
                       "-subj", "/CN=CA de prueba", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                      ["openssl", "req", *curva, "-keyout", clave, "-out", pedido, "-subj", f"/CN={nombre}"],
                      ["openssl", "x509", "-req", "-in", pedido, "-CA", self.ca, "-CAkey", clave_ca,
                       "-CAcreateserial", "-out", certificado, "-days", "2", "-extfile", extension]):
            subprocess.run(orden, check=True, capture_output=True)
        self.servidor = ServidorDePrueba(self.documentos, tls=(certificado, clave))
        destino = self.servidor.servidor.server_address[1]
        este = self

        self.escucha = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.escucha.bind(("127.0.0.1", 0))
        self.escucha.listen(16)
        self.apoderado = f"http://127.0.0.1:{self.escucha.getsockname()[1]}"
        self.tuneles = []

        def pasar(de, a):
            try:
                while True:
                    trozo = de.recv(65536)
                    if not trozo:
                        break
                    a.sendall(trozo)
            except OSError:
                pass
            for lado in (de, a):
                try:
                    lado.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        def tunel(conexion):
            cabeza = b""
            while b"\r\n\r\n" not in cabeza and len(cabeza) < 65536:
                trozo = conexion.recv(4096)
                if not trozo:
                    conexion.close()
                    return
                cabeza += trozo
            este.tuneles.append(cabeza.split(b"\r\n", 1)[0].decode("latin-1"))
            if not cabeza.startswith(f"CONNECT {nombre}:443 ".encode()):
                conexion.close()
                return
            otro = socket.create_connection(("127.0.0.1", destino))
            conexion.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            threading.Thread(target=pasar, args=(conexion, otro), daemon=True).start()
            threading.Thread(target=pasar, args=(otro, conexion), daemon=True).start()

        def aceptar():
            while True:
                try:
                    conexion, _ = self.escucha.accept()
                except OSError:
                    return
                threading.Thread(target=tunel, args=(conexion,), daemon=True).start()
        threading.Thread(target=aceptar, daemon=True).start()

    def pedidas(self, ruta):
        return len(self.servidor.pedidas(ruta))

    @property
    def peticiones(self):
        return [camino for camino, _ in self.servidor.peticiones]

    def cerrar(self):
        self.escucha.close()
        self.servidor.cerrar()


def caso_tovira_actualizacion(programa, pantalla, entorno, carpeta):
    """The launcher updates itself as a player meets it: the page asks at
    load, the launcher fetches the signed next build from its built-in
    update address, replaces its own program file and comes back by itself
    as the new version, which does not update again. A second start with a
    wrong document (announcing more than its signed package is) refuses the
    package once and runs on, unchanged and without restarting."""
    import base64
    import hashlib
    nombre = OPCIONES.anfitrion.split("://", 1)[1]
    anfitrion = AnfitrionSeguro(carpeta, nombre)
    bin_ = os.path.join(carpeta, "bin")
    os.makedirs(bin_)
    lanzador = os.path.join(bin_, "tovira")
    shutil.copy(programa, lanzador)
    os.chmod(lanzador, 0o755)
    paquete = os.path.join(carpeta, "tovira-siguiente")
    subprocess.run(["strip", "--strip-debug", "-o", paquete, OPCIONES.siguiente], check=True, capture_output=True)
    subprocess.run(["minisign", "-S", "-s", OPCIONES.clave, "-m", paquete, "-x", paquete + ".minisig"], check=True,
                   capture_output=True, input=b"")
    with open(paquete, "rb") as f:
        bytes_del_paquete = f.read()
    with open(paquete + ".minisig", "rb") as f:
        firma = base64.b64encode(f.read()).decode()
    huella = hashlib.sha256(bytes_del_paquete).hexdigest()
    documento, ruta_paquete = "/descargas/lanzador/latest.json", "/descargas/lanzador/tovira-siguiente"

    def publicar(version):
        anfitrion.documentos[documento] = json.dumps({
            "version": version, "notes": "Novedades",
            "platforms": {"linux": {"url": OPCIONES.anfitrion + ruta_paquete, "signature": firma}}}).encode()
    anfitrion.documentos[ruta_paquete] = bytes_del_paquete
    publicar(OPCIONES.version_siguiente)

    def del_lanzador():
        with open(lanzador, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    for variable in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        entorno[variable] = anfitrion.apoderado
    entorno = dict(entorno, SSL_CERT_FILE=anfitrion.ca)
    copia = None
    try:
        copia, _ = abrir_tovira(lanzador, pantalla, entorno)

        def en_marcha():
            comprobar(copia.proceso.poll() is None, f"el lanzador terminó: {copia.errores[-20:]}")
            return True
        esperar(lambda: en_marcha() and del_lanzador() == huella,
                f"el lanzador no se actualizó: {anfitrion.peticiones} {anfitrion.tuneles} {copia.errores[-20:]}")
        # The same process comes back as the new build: a new window, whose
        # page asks for the launcher's version once more and finds it current.
        esperar(lambda: en_marcha() and anfitrion.pedidas(documento) >= 3 and pantalla.ventana() is not None,
                f"la ventana no volvió: {anfitrion.peticiones} {anfitrion.tuneles} {copia.errores[-20:]}")
        time.sleep(5)
        en_marcha()
        comprobar(anfitrion.pedidas(ruta_paquete) == 1 and anfitrion.pedidas(documento) == 3,
                  f"se volvió a actualizar: {anfitrion.peticiones}")
        comprobar(not os.path.exists(os.path.join(bin_, ".tovira.anterior")), f"en bin: {os.listdir(bin_)}")
        comprobar(sorted(os.listdir(bin_)) == ["tovira"], f"en bin: {os.listdir(bin_)}")
        copia.terminar()

        # A wrong document: the signed package is not the version announced.
        publicar("9.9.9")
        # A restart would load the page again, which asks for the document.
        copia, _ = abrir_tovira(lanzador, pantalla, entorno)
        esperar(lambda: en_marcha() and anfitrion.pedidas(ruta_paquete) == 2 and anfitrion.pedidas(documento) == 5,
                f"el lanzador no pidió el paquete: {anfitrion.peticiones} {copia.errores[-20:]}")
        time.sleep(5)
        en_marcha()
        comprobar(anfitrion.pedidas(ruta_paquete) == 2 and anfitrion.pedidas(documento) == 5,
                  f"el lanzador no se quedó quieto: {anfitrion.peticiones}")
        comprobar(del_lanzador() == huella, "el programa cambió")
        comprobar(sorted(os.listdir(bin_)) == ["tovira"], f"en bin: {os.listdir(bin_)}")
    finally:
        if copia is not None:
            copia.terminar()
        anfitrion.cerrar()


def asentada(pantalla, ventana, imagen, espera=30):
    """Takes pictures of `ventana` into `imagen` until two in a row agree
    (pictures and fonts have loaded, nothing moves)."""
    anterior = imagen + ".anterior.png"
    limite = time.monotonic() + espera
    subprocess.run(["import", "-display", pantalla.display, "-window", ventana, anterior], check=True,
                   capture_output=True)
    while time.monotonic() < limite:
        time.sleep(0.3)
        subprocess.run(["import", "-display", pantalla.display, "-window", ventana, imagen], check=True,
                       capture_output=True)
        r = subprocess.run(["compare", "-metric", "AE", anterior, imagen, "null:"], capture_output=True, text=True)
        if r.stderr.strip() == "0":
            os.remove(anterior)
            return
        os.replace(imagen, anterior)
    raise Fallo("la ventana no deja de cambiar")


def publicar_demo(carpeta):
    """scripts/demo into a folder of the case, with a home of its own that
    must stay empty; gives the demo folder, served again by nginx."""
    demo = os.path.join(carpeta, "demo")
    casa = os.path.join(carpeta, "casa-del-usuario")
    os.makedirs(casa)
    entorno = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "TOVIRA_"))}
    entorno.update(HOME=casa, DEMO_CONSTRUIR="0", DEMO_CARPETA=demo,
                   DEMO_CONSTRUCCION=os.path.abspath(OPCIONES.construccion))
    r = subprocess.run(["bash", os.path.join(RAIZ, "scripts", "demo")], env=entorno, capture_output=True, text=True,
                       timeout=ESPERA * 2)
    comprobar(r.returncode == 0, f"scripts/demo salió con {r.returncode}: {r.stdout[-2000:]} {r.stderr[-2000:]}")
    for linea in ("publicado selmora 1", "instalada la 1", "comprobada: 0 ficheros rotos", "publicado selmora 2"):
        comprobar(linea in r.stdout, f"scripts/demo no dijo «{linea}»: {r.stdout[-2000:]}")
    dejado = [os.path.join(d, f) for d, carpetas, ficheros in os.walk(casa) for f in carpetas + ficheros]
    comprobar(not dejado, f"scripts/demo escribió en la carpeta del usuario: {dejado}")
    return demo


def caso_demo(programa, pantalla, entorno, carpeta):
    """The demo catalogue as the page paints it: the world on line, the
    update with its notes, and the add-on drawer with one add-on to update
    and two to install."""
    propia = OPCIONES.demo is None
    demo = publicar_demo(carpeta) if propia else os.path.abspath(OPCIONES.demo)
    carpeta_nginx = os.path.join(demo, "nginx")
    if propia:
        with open(os.path.join(carpeta_nginx, "puerto")) as f:
            puerto = f.read().strip()
        r = subprocess.run(["bash", os.path.join(RAIZ, "scripts", "nginx", "arrancar"), carpeta_nginx,
                            os.path.join(demo, "web"), puerto], env=dict(os.environ, NGINX_DEMO="1"),
                           capture_output=True, text=True, timeout=ESPERA)
        comprobar(r.returncode == 0, f"nginx no arrancó: {r.stderr}")
    with open(os.path.join(carpeta_nginx, "direccion")) as f:
        direccion = f.read().strip()
    entorno = dict(entorno, SSL_CERT_FILE=os.path.join(carpeta_nginx, "ca.crt"),
                   TOVIRA_CATALOGO=direccion + "/descargas/escritorio/catalogo.json",
                   TOVIRA_ADDONS=direccion + "/api/addons",
                   TOVIRA_RAIZ=os.path.join(demo, "juegos"), TOVIRA_DOCUMENTOS=os.path.join(demo, "documentos"))
    copia = subprocess.Popen([programa, "--pagina", "real", "--despachador", "real", "--sonda"], env=entorno,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             bufsize=1)
    lector = Programa.__new__(Programa)
    lector.proceso, lector.lineas, lector.errores = copia, queue.Queue(), []
    threading.Thread(target=Programa._leer, args=(copia.stdout, lector.lineas.put), daemon=True).start()
    threading.Thread(target=Programa._leer, args=(copia.stderr, lector.errores.append), daemon=True).start()
    capturas = OPCIONES.capturas and os.path.abspath(OPCIONES.capturas)

    def vista(nombre, fichero, respuesta="null", quieta=True):
        r = json.loads(lector.esperar_linea("INFORME ")[len("INFORME "):])
        comprobar(r.get("vista") == nombre, f"la sonda informó {r}")
        ventana = esperar(pantalla.ventana, "no apareció la ventana")
        imagen = os.path.join(carpeta, fichero)
        if quieta:
            asentada(pantalla, ventana, imagen)
        else:  # it moves on its own: one shot
            subprocess.run(["import", "-display", pantalla.display, "-window", ventana, imagen], check=True,
                           capture_output=True)
        if capturas:
            os.makedirs(capturas, exist_ok=True)
            subprocess.run(["convert", imagen, "-strip", os.path.join(capturas, fichero)], check=True)
        copia.stdin.write(respuesta + "\n")
        copia.stdin.flush()
        return r

    try:
        r = vista("biblioteca", "ventana.png")
        esperado = {
            "juegos": ["World of Selmora"],
            "servidor": "Mundo en línea · 1287 jugadores",
            "principal": "Actualizar",
            "notas": "Novedades: El puerto de Ardán y las islas del este; el mundo entero, más grande.",
            "aviso": None,
            "verAddons": True,
        }
        for clave, valor in esperado.items():
            comprobar(r.get(clave) == valor, f"{clave}: {r.get(clave)!r} en lugar de {valor!r}")
        comprobar(re.fullmatch(r"Instalada 1 · nueva 2 · \d+(\.\d)? MB", r.get("version") or "") is not None,
                  f"línea de versión: {r.get('version')!r}")

        r = vista("addons", "addons.png", json.dumps({"actualizar": OPCIONES.actualizar}))
        tarjetas = {t["titulo"]: (t["dato"], t["etiqueta"], t["accion"]) for t in r.get("tarjetas", [])}
        esperadas = {
            "Mapa del Norte": ("1.0.0 → 1.1.0 · por Ilsa Varn", "Nueva versión", "Actualizar"),
            "Bolsa Grande": ("2.3.0 · por Oren", None, "Instalar"),
            "Reloj de Banda": ("0.9.1 · por Mirta", None, "Instalar"),
        }
        comprobar(tarjetas == esperadas, f"tarjetas: {tarjetas}; notas: {r.get('notas')}")
        if OPCIONES.actualizar:
            r = vista("progreso", "progreso.png", quieta=False)
            comprobar(re.fullmatch(r"Descargando · .* MB de .* MB · .*/s · quedan \d+ (s|min)", r.get("progreso") or "")
                      is not None and r.get("cancelar") and 40 <= (r.get("ancho") or 0) < 100, f"progreso: {r}")
            # Cancelled midway: the panel offers the update again and says what stays on the disk.
            r = vista("cancelada", "cancelada.png")
            comprobar(r.get("principal") == "Actualizar" and re.fullmatch(
                r"Actualización detenida: lo ya descargado se guarda \(\d+(\.\d)? MB de 24 MB\) y la próxima vez sigue desde ahí\.",
                r.get("aviso") or "") is not None, f"tras cancelar: {r}")
    finally:
        if copia.poll() is None:
            copia.terminate()
            try:
                copia.wait(10)
            except subprocess.TimeoutExpired:
                copia.kill()
        if propia:
            subprocess.run(["bash", os.path.join(RAIZ, "scripts", "nginx", "parar"), carpeta_nginx],
                           capture_output=True)


def caso_demo_ventana(programa, pantalla, entorno, carpeta):
    """scripts/demo-ventana without a display, as a new user runs it: its
    tour takes the pictures (and checks the page on the demo catalogue), the
    launcher opens with every folder it writes to inside the demo folder, and
    the user's home stays empty; Ctrl-C ends it all."""
    demo = os.path.join(carpeta, "demo")
    casa = os.path.join(carpeta, "casa-del-usuario")
    os.makedirs(casa)
    base = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "TOVIRA_", "DISPLAY", "WAYLAND_"))}
    base.update(HOME=casa, DEMO_CONSTRUIR="0", DEMO_CARPETA=demo,
                DEMO_CONSTRUCCION=os.path.abspath(OPCIONES.construccion))
    guion = Programa(["bash", os.path.join(RAIZ, "scripts", "demo-ventana")], base)
    try:
        # The launcher's page asks for the world as the tour's did.
        def mundos():
            with open(os.path.join(demo, "nginx", "acceso.log")) as f:
                return f.read().count("GET /descargas/escritorio/mundo/selmora.json")
        guion.esperar_linea("sin pantalla: la ventana se abre", ESPERA * 2)
        antes = mundos()
        guion.esperar_linea("el lanzador está abierto")
        for foto in ("ventana", "addons", "progreso", "cancelada"):
            comprobar(os.path.getsize(os.path.join(demo, foto + ".png")) > 0, f"falta {foto}.png")
        lanzador = os.path.realpath(os.path.join(OPCIONES.construccion, "src", "lanzador", "tovira"))

        def del_lanzador():
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.path.realpath(f"/proc/{pid}/exe") != lanzador:
                        continue
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        variables = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
                    with open(f"/proc/{pid}/stat") as f:
                        padre = int(f.read().rsplit(")", 1)[1].split()[1])
                except OSError:
                    continue
                if padre == guion.proceso.pid:
                    return {k.decode(errors="replace"): v.decode(errors="replace") for k, v in variables.items()}
            return None
        variables = esperar(del_lanzador, "no se encuentra el lanzador de la demo")
        for nombre in ("TOVIRA_RAIZ", "TOVIRA_DOCUMENTOS", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                       "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            valor = variables.get(nombre, "")
            comprobar(valor.startswith(demo + os.sep), f"el lanzador tiene {nombre}={valor!r}, fuera de {demo}")
        esperar(lambda: mundos() > antes, "la página del lanzador no pidió el mundo")
        guion.proceso.send_signal(2)  # Ctrl-C
        try:
            codigo = guion.proceso.wait(ESPERA)
        except subprocess.TimeoutExpired:
            raise Fallo("scripts/demo-ventana no terminó con Ctrl-C")
        comprobar(codigo == 130, f"scripts/demo-ventana salió con {codigo}: {guion.errores[-20:]}")
        comprobar(del_lanzador() is None, "el lanzador sigue en marcha")
        dejado = [os.path.join(d, f) for d, carpetas, ficheros in os.walk(casa) for f in carpetas + ficheros]
        comprobar(not dejado, f"la demo escribió en la carpeta del usuario: {dejado}")
    finally:
        guion.terminar()


CASOS = {
    "puente": (caso_puente, False),
    "pantalla": (caso_pantalla, False),
    "segunda": (caso_segunda, True),
    "despachador": (caso_despachador, False),
    "demo": (caso_demo, False),
    "demo_ventana": (caso_demo_ventana, False),
    "tovira_pantalla": (caso_tovira_pantalla, False),
    "tovira_pagina": (caso_tovira_pagina, False),
    "tovira_segunda": (caso_tovira_segunda, True),
    "tovira_consola": (caso_tovira_consola, False),
    "tovira_arranque": (caso_tovira_arranque, False),
    "tovira_actualizacion": (caso_tovira_actualizacion, False),
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--programa", required=True)
    p.add_argument("--caso", required=True, choices=sorted(CASOS))
    p.add_argument("--construccion", default=os.path.join(RAIZ, "build", "normal"))
    p.add_argument("--demo")
    p.add_argument("--capturas")
    p.add_argument("--actualizar", action="store_true")
    p.add_argument("--siguiente")
    p.add_argument("--version-siguiente")
    p.add_argument("--clave")
    p.add_argument("--anfitrion")
    a = p.parse_args()
    OPCIONES.__dict__.update(vars(a))
    caso, con_gestor = CASOS[a.caso]
    carpeta = tempfile.mkdtemp(prefix="ventana-")
    pantalla = None
    try:
        pantalla = Pantalla(carpeta, con_gestor)
        caso(a.programa, pantalla, entorno_de_prueba(carpeta, pantalla.display), carpeta)
    except Fallo as e:
        print(f"FALLO ({a.caso}): {e}", file=sys.stderr)
        return 1
    finally:
        if pantalla is not None:
            pantalla.cerrar()
        shutil.rmtree(carpeta, ignore_errors=True)
    print(f"ok ({a.caso})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
