// The HTTPS host of scripts/nginx serving a build published by
// tools/publicar, as the end-to-end tests, the benchmarks and the demo use it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"
#include "documentos/rutas.h"
#include "publicar/publicacion.h"

namespace tovira::publicar {
namespace {

namespace fs = std::filesystem;
using prueba::escribir;
using prueba::leer;

// codigo stays -1 when popen fails or when the shell did not end with a normal exit, so every
// check of it fails.
struct Salida {
  int codigo = -1;
  std::string texto;  // standard output
};

// Runs the command through the shell and reads its standard output until end of file. pclose then
// waits for the command, and its exit code is returned. Standard error is not captured, so a
// command's messages reach the test's own stderr unless the command redirects them.
Salida ejecutar(const std::string& orden) {
  Salida s;
  std::FILE* tubo = ::popen(orden.c_str(), "r");
  if (tubo == nullptr) return s;
  char trozo[4096];
  for (std::size_t n; (n = std::fread(trozo, 1, sizeof trozo, tubo)) > 0;) s.texto.append(trozo, n);
  const int estado = ::pclose(tubo);
  s.codigo = WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
  return s;
}

// nginx writes a request's line once its response has gone out, so a
// client that has read the whole answer can still be ahead of the log.
std::string registro_con(const fs::path& log, std::size_t lineas) {
  // Re-reads the whole log every 5 ms until it has at least `lineas` newlines, giving up after 10
  // seconds. After a timeout it returns whatever text it has, so the caller's check fails instead
  // of hanging.
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string texto = leer(log);
  while (static_cast<std::size_t>(std::count(texto.begin(), texto.end(), '\n')) < lineas &&
         std::chrono::steady_clock::now() < fin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    texto = leer(log);
  }
  return texto;
}

// Wraps the path in single quotes so the shell takes a temporary path as one word, even when it
// contains spaces.
std::string comillas(const fs::path& ruta) {
  std::string texto = ruta.string();
  texto.insert(texto.begin(), '\'');
  texto.push_back('\'');
  return texto;
}

// Publishes a one-file game, starts nginx on the published root, fetches with curl, checks the
// status, body and access-log line of each request, then stops nginx twice.
TEST(ServidorNginx, SirvePorHttpsConRangosYAnotaCadaPeticion) {
  prueba::CarpetaTemporal tmp;
  const fs::path juego = tmp.ruta() / "juego";
  const fs::path web = tmp.ruta() / "web";
  const fs::path carpeta_nginx = tmp.ruta() / "nginx";
  escribir(juego / "juego", "0123456789");
  Publicacion p;
  p.carpeta = juego;
  p.raiz = web;
  p.id = "mi-juego";
  p.nombre = "Mi Juego";
  p.codigo = 1;
  p.ejecutable = "juego";
  auto hecho = publicar(p);
  ASSERT_TRUE(hecho.has_value()) << hecho.error();
  // The game has a single file, so its hash names the only object and gives the URL fetched below.
  const std::string sha = hecho->indice.ficheros[0].sha256;

  const std::string scripts = TOVIRA_SCRIPTS_NGINX;
  Salida arranque = ejecutar(scripts + "/arrancar " + comillas(carpeta_nginx) + " " + comillas(web));
  ASSERT_EQ(arranque.codigo, 0) << leer(carpeta_nginx / "error.log");
  // The start script prints the address followed by a newline. Cutting the file's text to that
  // length minus one, then comparing on the next line, checks that the printed address and the
  // written address match.
  const std::string direccion = leer(carpeta_nginx / "direccion").substr(0, arranque.texto.size() - 1);
  EXPECT_EQ(arranque.texto, direccion + "\n");
  EXPECT_TRUE(direccion.starts_with("https://127.0.0.1:")) << direccion;
  // The pid is read while nginx runs, so that after the stop the test can confirm no process with
  // it remains.
  const std::string pid = leer(carpeta_nginx / "nginx.pid");

  // A second start on the same folder is refused while the first runs.
  EXPECT_EQ(ejecutar(scripts + "/arrancar " + comillas(carpeta_nginx) + " " + comillas(web) + " 2>/dev/null").codigo, 1);

  // curl saves the body to "cuerpo" and prints only "status version", for example "206 1.1".
  // --cacert trusts the CA the start script wrote.
  const std::string curl = "curl -sS --cacert " + comillas(carpeta_nginx / "ca.crt") + " -o " +
                           comillas(tmp.ruta() / "cuerpo") + " -w '%{http_code} %{http_version}' ";
  const std::string objeto = "/descargas/escritorio/" + ruta_de_objeto(sha);
  const std::string puerto = direccion.substr(direccion.rfind(':') + 1);
  const std::string catalogo = leer(hecho->ruta_catalogo);
  struct Caso {
    const char* nombre;
    std::string opciones;
    std::string url;
    std::string estado;  // status and HTTP version
    std::string cuerpo;  // empty: not compared
    std::string linea;   // the request's line in acceso.log
  };
  // Each expected log line holds the request, the status, the quoted Range header and the body
  // size. For example, bytes=4- of the 10-byte object gives 206, "bytes=4-" and 6, with body
  // "456789".
  const std::vector<Caso> casos = {
      {"catálogo", "", direccion + "/descargas/escritorio/catalogo.json", "200 1.1", catalogo,
       R"("GET /descargas/escritorio/catalogo.json HTTP/1.1" 200 "-" )" + std::to_string(catalogo.size())},
      {"objeto entero", "", direccion + objeto, "200 1.1", "0123456789",
       "\"GET " + objeto + " HTTP/1.1\" 200 \"-\" 10"},
      {"objeto desde el byte 4", "-H 'Range: bytes=4-' ", direccion + objeto, "206 1.1", "456789",
       "\"GET " + objeto + " HTTP/1.1\" 206 \"bytes=4-\" 6"},
      {"lo que no está", "", direccion + "/no-esta", "404 1.1", "", "\"GET /no-esta HTTP/1.1\" 404 \"-\" "},
      {"por localhost", "", "https://localhost:" + puerto + "/descargas/escritorio/catalogo.json", "200 1.1",
       catalogo, ""},
  };
  // Counts the lines the access log must hold so far. Each request adds one, on top of the request
  // made while the start script waited.
  std::size_t hechas = 1;  // the start-up's wait
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    ++hechas;
    Salida s = ejecutar(curl + c.opciones + "'" + c.url + "'");
    EXPECT_EQ(s.codigo, 0);
    EXPECT_EQ(s.texto, c.estado);
    if (!c.cuerpo.empty()) {
      EXPECT_EQ(leer(tmp.ruta() / "cuerpo"), c.cuerpo);
    }
    // The localhost case has no expected line: it is counted in hechas but not searched for.
    if (!c.linea.empty()) {
      EXPECT_NE(registro_con(carpeta_nginx / "acceso.log", hechas).find(c.linea), std::string::npos);
    }
  }
  // With five cases the log must end up with six lines.
  std::string log = registro_con(carpeta_nginx / "acceso.log", hechas);
  // One line per request, plus the one of the start-up's wait.
  EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), casos.size() + 1) << log;

  // kill with signal 0 returns nonzero once the pid no longer names a process. A second stop must
  // still exit 0.
  EXPECT_EQ(ejecutar(scripts + "/parar " + comillas(carpeta_nginx)).codigo, 0);
  EXPECT_FALSE(fs::exists(carpeta_nginx / "nginx.pid"));
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "nginx sigue en marcha";
  EXPECT_EQ(ejecutar(scripts + "/parar " + comillas(carpeta_nginx)).codigo, 0);  // nothing left to stop
}

}  // namespace
}  // namespace tovira::publicar
