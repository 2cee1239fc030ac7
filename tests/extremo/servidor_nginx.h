// The HTTPS web host of the end-to-end tests: nginx on 127.0.0.1 with a test
// CA, set up by the project's host scripts (scripts/nginx/certificados and
// configurar) in a folder of its own, on a free port.
//
// nginx runs in the foreground as this process's child and is told to end
// when the test process ends, so a crashed or timed-out test leaves no server
// behind; the object stops it when it goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "extremo/proceso.h"

namespace tovira::prueba {

struct OpcionesServidorNginx {
  // Bytes per second per request for the object store
  // ("/descargas/escritorio/objetos/"), after the first `limite_tras` bytes
  // of each answer, which go at full speed; 0: no limit. The limit holds
  // until `quitar_limite`.
  std::uint64_t limite_objetos = 0;
  std::uint64_t limite_tras = 0;
  // Serves the request path "/api/addons" (the whole add-on catalogue) from
  // the file "api/addons.json" of the web root: a static tree cannot hold
  // both the file /api/addons and the folder /api/addons/ of the add-ons'
  // own catalogues.
  bool catalogo_de_addons = false;
};

// One line of the access log.
struct Peticion {
  std::string metodo;
  std::string ruta;    // with the query, as requested
  int estado = 0;
  std::string rango;   // the Range header, "-" when there was none
  std::uint64_t cuerpo = 0;  // body bytes sent
};

class ServidorNginx {
 public:
  // Makes the certificates and the configuration in `carpeta`, serves `raiz_web`
  // at "/" and waits until the port takes connections. Throws
  // std::runtime_error with nginx's error log when it does not start.
  ServidorNginx(const std::filesystem::path& carpeta, const std::filesystem::path& raiz_web,
                 OpcionesServidorNginx opciones = {});
  ServidorNginx(const ServidorNginx&) = delete;
  ServidorNginx& operator=(const ServidorNginx&) = delete;
  ~ServidorNginx();

  // "https://127.0.0.1:PORT"
  const std::string& direccion() const { return direccion_; }
  // The test CA that clients trust.
  std::filesystem::path ca() const { return carpeta_ / "ca.crt"; }
  // The access log so far, one entry per finished request.
  std::vector<Peticion> peticiones() const;
  std::filesystem::path registro_de_errores() const { return carpeta_ / "error.log"; }
  // Lifts the object store's limit for every request that starts afterwards
  // (nginx looks for a marker file on each request; no reload is needed).
  void quitar_limite();

 private:
  std::filesystem::path carpeta_;
  std::string direccion_;
  std::unique_ptr<Proceso> nginx_;
};

}  // namespace tovira::prueba
