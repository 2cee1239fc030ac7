#include "extremo/servidor_nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TOVIRA_SCRIPTS_NGINX
#error "TOVIRA_SCRIPTS_NGINX (the folder of the host scripts) is a build setting"
#endif

namespace tovira::prueba {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> entorno_de_los_guiones() {
  std::vector<std::string> entorno;
  for (const char* nombre : {"PATH", "HOME"}) {
    if (const char* valor = std::getenv(nombre)) entorno.push_back(std::string(nombre) + "=" + valor);
  }
  return entorno;
}

void guion(const fs::path& carpeta, const std::string& nombre, std::vector<std::string> argumentos) {
  argumentos.insert(argumentos.begin(), {"bash", (fs::path(TOVIRA_SCRIPTS_NGINX) / nombre).string()});
  const Ejecucion e = ejecutar({argumentos, entorno_de_los_guiones(), carpeta / (nombre + ".salida"),
                                carpeta / (nombre + ".error")},
                               60s);
  if (e.final.por_senal || e.final.codigo != 0) {
    throw std::runtime_error("scripts/nginx/" + nombre + " (" + describir(e.final) + "): " + e.error);
  }
}

// The marker file whose presence turns the object store's limit on.
fs::path marca_de_limite(const fs::path& carpeta) { return carpeta / "limitar"; }

// The object store gets a location of its own whose rate limit holds while
// the marker file exists: nginx checks it on every request, so a test can
// lift the limit between two runs of the program without a reload.
void limitar_objetos(const fs::path& carpeta, const OpcionesServidorNginx& opciones) {
  const fs::path configuracion = carpeta / "nginx.conf";
  std::string texto = leer(configuracion);
  const std::string ancla = "    location / {";
  const auto donde = texto.find(ancla);
  if (donde == std::string::npos) throw std::runtime_error("nginx.conf sin «location /»");
  texto.insert(donde, "    location /descargas/escritorio/objetos/ {\n"
                      "      set $limite 0;\n"
                      "      set $limite_tras 0;\n"
                      "      if (-f \"" + marca_de_limite(carpeta).string() + "\") {\n"
                      "        set $limite " + std::to_string(opciones.limite_objetos) + ";\n"
                      "        set $limite_tras " + std::to_string(opciones.limite_tras) + ";\n"
                      "      }\n"
                      "      limit_rate $limite;\n"
                      "      limit_rate_after $limite_tras;\n"
                      "      try_files $uri =404;\n"
                      "    }\n");
  escribir(configuracion, texto);
  escribir(marca_de_limite(carpeta), "");
}

void servir_catalogo_de_addons(const fs::path& carpeta) {
  const fs::path configuracion = carpeta / "nginx.conf";
  std::string texto = leer(configuracion);
  const std::string ancla = "    location / {";
  const auto donde = texto.find(ancla);
  if (donde == std::string::npos) throw std::runtime_error("nginx.conf sin «location /»");
  texto.insert(donde, "    location = /api/addons {\n"
                      "      try_files /api/addons.json =404;\n"
                      "    }\n");
  escribir(configuracion, texto);
}

bool acepta_conexiones(int puerto) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in direccion{};
  direccion.sin_family = AF_INET;
  direccion.sin_port = htons(static_cast<std::uint16_t>(puerto));
  direccion.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bien = ::connect(s, reinterpret_cast<const sockaddr*>(&direccion), sizeof direccion) == 0;
  ::close(s);
  return bien;
}

}  // namespace

ServidorNginx::ServidorNginx(const fs::path& carpeta, const fs::path& raiz_web, OpcionesServidorNginx opciones)
    : carpeta_(fs::absolute(carpeta)) {
  fs::create_directories(carpeta_);
  guion(carpeta_, "certificados", {carpeta_.string()});
  std::string errores;
  // configurar picks a free port; another program may take it before nginx
  // binds it, so a port already in use gets a fresh configuration.
  for (int intento = 0; intento < 3; ++intento) {
    guion(carpeta_, "configurar", {carpeta_.string(), fs::absolute(raiz_web).string(), "0"});
    if (opciones.limite_objetos > 0) limitar_objetos(carpeta_, opciones);
    if (opciones.catalogo_de_addons) servir_catalogo_de_addons(carpeta_);
    const int puerto = std::stoi(leer(carpeta_ / "puerto"));
    escribir(carpeta_ / "acceso.log", "");
    escribir(carpeta_ / "error.log", "");
    nginx_ = std::make_unique<Proceso>(Lanzamiento{
        {"nginx", "-p", carpeta_.string() + "/", "-c", (carpeta_ / "nginx.conf").string(), "-e",
         (carpeta_ / "error.log").string(), "-g", "daemon off;"},
        entorno_de_los_guiones(), carpeta_ / "nginx.salida", carpeta_ / "nginx.error",
        AlMorirElPadre::terminar});
    const auto fin = std::chrono::steady_clock::now() + 60s;  // generous: sanitizer runs on a busy machine
    while (!nginx_->mirar() && std::chrono::steady_clock::now() < fin) {
      if (acepta_conexiones(puerto)) {
        direccion_ = "https://127.0.0.1:" + std::to_string(puerto);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    nginx_.reset();
    errores = leer(carpeta_ / "error.log") + leer(carpeta_ / "nginx.error");
    if (errores.find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("nginx no arranca: " + errores);
}

void ServidorNginx::quitar_limite() {
  std::error_code error;
  fs::remove(marca_de_limite(carpeta_), error);
  if (error) throw std::runtime_error("no se quita el límite: " + error.message());
}

ServidorNginx::~ServidorNginx() {
  if (!nginx_) return;
  // SIGTERM: the master stops its workers and ends; SIGKILL after 10 s.
  nginx_->senalar(SIGTERM);
  if (!nginx_->esperar(10s)) nginx_->senalar(SIGKILL);
  nginx_.reset();
}

std::vector<Peticion> ServidorNginx::peticiones() const {
  static const std::regex forma(R"re(^"(\S+) (\S+) [^"]*" (\d+) "([^"]*)" (\d+)$)re");
  std::vector<Peticion> lista;
  // nginx writes a request's line after its response has gone out, so the
  // client can have read it all while the line is still to come: the log
  // is read once it has stopped growing for a moment.
  std::string texto = leer(carpeta_ / "acceso.log");
  for (const auto fin = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < fin;) {
    std::this_thread::sleep_for(50ms);
    std::string despues = leer(carpeta_ / "acceso.log");
    if (despues == texto) break;
    texto = std::move(despues);
  }
  std::istringstream registro(texto);
  std::string linea;
  std::smatch m;
  while (std::getline(registro, linea)) {
    if (!std::regex_match(linea, m, forma)) throw std::runtime_error("línea extraña en acceso.log: " + linea);
    lista.push_back({m[1], m[2], std::stoi(m[3]), m[4], std::stoull(m[5])});
  }
  return lista;
}

}  // namespace tovira::prueba
