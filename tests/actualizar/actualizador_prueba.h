// The updater's test fixture: a program file in a temporary folder, an
// in-process HTTPS host for the update document and the package, a signing
// key and one that is not the updater's, packages for this machine that name
// any version, and a restart that is only recorded. The updater's own tests
// and those of the launcher's update commands share it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actualizar/actualizador.h"
#include "actualizar/firmante.h"
#include "actualizar/paquete.h"
#include "comun/autoridad_prueba.h"
#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"
#include "comun/servidor_prueba.h"

namespace tovira::actualizar {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr std::string_view ruta_documento = "/descargas/lanzador/latest.json";
inline const std::string programa_viejo = "programa viejo 0.1.3";

// A program for this machine whose version note says `version`: the small
// test program, its note rewritten.
inline std::string paquete_de(std::string_view version) {
  static const std::string programa = prueba::leer(PROGRAMA_DE_PAQUETE);
  std::string bytes = programa;
  const auto leido = leer_paquete(bytes);
  if (!leido || version.size() >= largo_de_version_en_nota) {
    ADD_FAILURE() << "el programa de paquete no sirve: " << (leido ? "versión larga" : leido.error());
    return bytes;
  }
  std::string campo(version);
  campo.resize(largo_de_version_en_nota, '\0');
  bytes.replace(leido->posicion_de_version, campo.size(), campo);
  return bytes;
}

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
    servidor_.poner_cuerpo("/paquetes/tovira-0.2.0", paquete_nuevo_);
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
  json documento(const std::string& version) const { return documento(version, firmante_->firmar(paquete_nuevo_)); }

  void publicar(const json& doc) { servidor_.poner_cuerpo(std::string(ruta_documento), doc.dump()); }

  std::size_t reinicios() const {
    std::lock_guard cierre(reinicios_->mutex);
    return reinicios_->llamadas.size();
  }

  // Files beside the program other than the program itself (leftovers),
  // sorted.
  std::vector<std::string> sobrantes() const {
    std::vector<std::string> nombres;
    for (const auto& e : fs::directory_iterator(carpeta_.ruta())) {
      if (e.path() != programa_) nombres.push_back(e.path().filename().string());
    }
    std::sort(nombres.begin(), nombres.end());
    return nombres;
  }
  // The old program's second name, which an install leaves until start-up.
  fs::path anterior() const { return carpeta_.ruta() / ".tovira.anterior"; }

  prueba::CarpetaTemporal carpeta_;
  prueba::AutoridadPrueba autoridad_;
  // Clients made by the tests trust the host's certificate.
  std::unique_ptr<prueba::VariableTemporal> confianza_ = autoridad_.confiar();
  prueba::ServidorPrueba servidor_{autoridad_};
  const std::string paquete_nuevo_ = paquete_de("0.2.0");
  fs::path programa_;
  std::shared_ptr<Reinicios> reinicios_ = std::make_shared<Reinicios>();
};

}  // namespace tovira::actualizar
