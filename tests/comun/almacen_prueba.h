// The object store of published builds as the tests serve it: one file per
// content under its SHA-256 in a folder of the test's own, answered by the
// in-process test host at the published objects' addresses.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "comun/digesto_prueba.h"
#include "comun/ficheros_prueba.h"
#include "comun/servidor_prueba.h"
#include "documentos/registros.h"
#include "documentos/rutas.h"

namespace tovira::prueba {

// Where the host serves the objects: "/descargas/escritorio/objetos/".
inline const std::string prefijo_objetos = ruta_publicada("objetos/");

// The request path of the object of one content.
inline std::string direccion_de_objeto(std::string_view sha256) { return ruta_publicada(ruta_de_objeto(sha256)); }

class AlmacenDePrueba {
 public:
  // The store in `carpeta` (made with its first object), served by `servidor`
  // at `prefijo_objetos` from now on.
  AlmacenDePrueba(ServidorPrueba& servidor, std::filesystem::path carpeta) : carpeta_(std::move(carpeta)) {
    servidor.servir_carpeta(carpeta_, prefijo_objetos);
  }

  // A file of a build with `contenido`, its object put in the store unless
  // `publicado` is false.
  Fichero fichero(std::string ruta, std::string_view contenido, bool publicado = true) const {
    Fichero f{.ruta = std::move(ruta), .bytes = contenido.size(), .sha256 = sha256_de(contenido)};
    if (publicado) escribir(carpeta_ / f.sha256.substr(0, 2) / f.sha256, contenido);
    return f;
  }

 private:
  std::filesystem::path carpeta_;
};

}  // namespace tovira::prueba
