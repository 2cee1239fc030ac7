// The updater's test fixture: a program file in a temporary folder, an
// in-process host for the update document and the package, a signing key and
// one that is not the updater's, and a restart that is only recorded. The
// updater's own tests and those of the launcher's update commands share it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actualizar/actualizador.h"
#include "actualizar/firmante.h"
#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"
#include "comun/servidor_prueba.h"

namespace tovira::actualizar {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr std::string_view ruta_documento = "/descargas/lanzador/latest.json";
inline const std::string paquete_nuevo = "#!/bin/sh\necho programa nuevo 0.2.0\n";
inline const std::string programa_viejo = "programa viejo 0.1.3";

struct Reinicios {
  std::mutex mutex;
  std::vector<std::pair<fs::path, std::vector<std::string>>> llamadas;
};

class Actualizador_ : public prueba::ConDosFirmantes {
 protected:

  void SetUp() override {
    programa_ = carpeta_.ruta() / "tovira";
    prueba::escribir(programa_, programa_viejo);
    ::chmod(programa_.c_str(), 0755);
    servidor_.poner_cuerpo("/paquetes/tovira-0.2.0", paquete_nuevo);
  }

  Ajustes ajustes(std::vector<std::string> direcciones = {}) const {
    if (direcciones.empty()) direcciones.push_back(servidor_.direccion(ruta_documento));
    Ajustes a;
    for (const auto& d : direcciones) a.direcciones.push_back(*url::Url::analizar(d));
    a.clave_publica = firmante_->clave_publica_base64();
    a.version = "0.1.3";
    a.programa = programa_;
    auto reinicios = reinicios_;
    a.reinicio = [reinicios](const fs::path& p, const std::vector<std::string>& args) {
      std::lock_guard cierre(reinicios->mutex);
      reinicios->llamadas.emplace_back(p, args);
      return std::string();
    };
    a.opciones_cliente = {.espera_conexion = std::chrono::seconds(5), .espera_lectura = std::chrono::seconds(5)};
    return a;
  }

  // A document for this machine announcing `version`, its package signed by
  // the right key.
  json documento(const std::string& version, const std::string& firma) const {
    return {{"version", version},
            {"notes", "Novedades de la " + version},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{"linux", {{"url", "/paquetes/tovira-0.2.0"}, {"signature", prueba::a_base64(firma)}}}}}};
  }
  json documento(const std::string& version) const { return documento(version, firmante_->firmar(paquete_nuevo)); }

  void publicar(const json& doc) { servidor_.poner_cuerpo(std::string(ruta_documento), doc.dump()); }

  std::size_t reinicios() const {
    std::lock_guard cierre(reinicios_->mutex);
    return reinicios_->llamadas.size();
  }

  // Files beside the program other than the program itself (leftovers).
  std::vector<std::string> sobrantes() const {
    std::vector<std::string> nombres;
    for (const auto& e : fs::directory_iterator(carpeta_.ruta())) {
      if (e.path() != programa_) nombres.push_back(e.path().filename().string());
    }
    return nombres;
  }

  prueba::CarpetaTemporal carpeta_;
  prueba::ServidorPrueba servidor_;
  fs::path programa_;
  std::shared_ptr<Reinicios> reinicios_ = std::make_shared<Reinicios>();
};

}  // namespace tovira::actualizar
