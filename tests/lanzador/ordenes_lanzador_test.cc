// The launcher's self-update commands against a real updater, on the
// updater's fixture (tests/actualizar/actualizador_prueba.h).
#include "lanzador/ordenes_lanzador.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "actualizar/actualizador_prueba.h"
#include "comun/version_producto.h"
#include "lanzador/estado.h"

namespace tovira::actualizar {
namespace {

TEST_F(Actualizador_, OrdenLanzadorNuncaRechaza) {
  Estado est{*url::Url::analizar("http://127.0.0.1/c"), *url::Url::analizar("http://127.0.0.1/a"),
             *crear_cliente_http()};
  Mando mando{est, EnlaceConVentana{}};
  struct Caso {
    const char* nombre;
    std::optional<json> doc;  // nothing: the address does not answer
    std::string respuesta;
  };
  // The running version is the build's, whatever the settings compare.
  const std::string en_marcha = R"({"version":")" + std::string(version_del_producto) + R"(",)";
  // In every case the command resolves: a newer document, an older one, a malformed one (a bare
  // JSON string), and an address that does not answer all yield a value, with "nueva" and "notas"
  // null whenever no newer version was read.
  const Caso casos[] = {
      {"nueva con notas", documento("0.2.0"),
       en_marcha + R"("nueva":"0.2.0","notas":"Novedades de la 0.2.0"})"},
      {"nueva sin notas", json{{"version", "0.2.0"}, {"platforms", {{"linux", {{"url", "/p"}, {"signature", "s"}}}}}},
       en_marcha + R"("nueva":"0.2.0","notas":null})"},
      {"ninguna nueva", documento("0.1.3"), en_marcha + R"("nueva":null,"notas":null})"},
      {"documento roto", json("0.2.0"), en_marcha + R"("nueva":null,"notas":null})"},
      {"sin red", std::nullopt, en_marcha + R"("nueva":null,"notas":null})"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    if (c.doc) {
      // Each case publishes its own document and registers settings again, so a previous case's
      // document is not what gets read.
      publicar(*c.doc);
      registrar(ajustes());
    } else {
      // Port 1 on the loopback address is the one this case relies on not answering, so the fetch
      // fails with a connection error.
      registrar(ajustes({"http://127.0.0.1:1/descargas/lanzador/latest.json"}));
    }
    const auto respuesta = orden_lanzador(mando);
    // The ASSERT prints the error text when the command rejects, which is the failure this test
    // exists to catch.
    ASSERT_TRUE(respuesta.has_value()) << respuesta.error();
    EXPECT_EQ(*respuesta, c.respuesta);
  }
}

// Only a package whose signature verifies is installed; every refusal must leave the old program
// in place, with no restart and no leftover files.
TEST_F(Actualizador_, OrdenActualizarInstalaSoloLoFirmado) {
  Estado est{*url::Url::analizar("http://127.0.0.1/c"), *url::Url::analizar("http://127.0.0.1/a"),
             *crear_cliente_http()};
  Mando mando{est, EnlaceConVentana{}};
  // A valid signature of the real new package, put into the document only by the case that sends
  // the signature as text.
  const std::string firma = firmante_->firmar(paquete_nuevo_);
  struct Caso {
    const char* nombre;
    std::optional<json> doc;
    std::optional<prueba::Respuesta> paquete;  // how the package answers
    std::string texto;                         // "": installs and restarts
  };
  // The expected text "null" means no newer version, a non-empty text is a prefix of the expected
  // error, and "" means the install and restart succeed.
  const Caso casos[] = {
      {"ninguna nueva", documento("0.1.3"), std::nullopt, "null"},
      {"sin red", std::nullopt, std::nullopt, "sin conexión con 127.0.0.1: "},
      {"firma de otros datos", documento("0.2.0", firmante_->firmar("otro programa")), std::nullopt,
       "la firma no corresponde al paquete"},
      {"firma de otra clave", documento("0.2.0", otro_->firmar(paquete_nuevo_)), std::nullopt,
       "la firma es de otra clave"},
      {"paquete alterado en camino", documento("0.2.0"), prueba::Respuesta{.danar = {3}},
       "la firma no corresponde al paquete"},
      {"paquete cortado", documento("0.2.0"), prueba::Respuesta{.cortar_tras = 10},
       "/paquetes/tovira-0.2.0 no es lo esperado: "},
      {"paquete que no está", documento("0.2.0"), prueba::Respuesta{.estado = 404},
       "/paquetes/tovira-0.2.0 contesta 404"},
      {"firma en texto, instala", documento("0.2.0", "x"), std::nullopt, ""},
      {"instala y reinicia", documento("0.2.0"), std::nullopt, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Each case starts from the old program and the package's default answer, then sets this
    // case's package behaviour (corrupted byte, truncation, 404) if it has one.
    prueba::escribir(programa_, programa_viejo);
    servidor_.olvidar("/paquetes/tovira-0.2.0");
    if (c.paquete) servidor_.fijar("/paquetes/tovira-0.2.0", *c.paquete);
    if (c.doc) {
      json doc = *c.doc;
      // The signature may also travel as the signature file's own text.
      if (std::string_view(c.nombre) == "firma en texto, instala") {
        // This overwrites the "x" that the case's document was built with, so the document carries
        // the real signature as plain text.
        doc["platforms"]["linux"]["signature"] = firma;
      }
      publicar(doc);
      registrar(ajustes());
    } else {
      registrar(ajustes({"http://127.0.0.1:1/descargas/lanzador/latest.json"}));
    }
    // Restarts are counted relative to this point because the fixture's count grows across the
    // cases.
    const std::size_t antes = reinicios();
    const auto respuesta = orden_actualizar_lanzador(mando);
    if (c.texto == "null") {
      ASSERT_TRUE(respuesta.has_value()) << respuesta.error();
      EXPECT_EQ(*respuesta, "null");
    } else if (!c.texto.empty()) {
      ASSERT_FALSE(respuesta.has_value());
      EXPECT_TRUE(respuesta.error().starts_with(c.texto)) << respuesta.error();
    }
    if (!c.texto.empty()) {
      // A refused or no-op update must not have touched the program file, restarted, or left an
      // old copy behind.
      EXPECT_EQ(prueba::leer(programa_), programa_viejo);
      EXPECT_EQ(reinicios(), antes);
      EXPECT_TRUE(sobrantes().empty());
    } else {
      ASSERT_TRUE(respuesta.has_value()) << respuesta.error();
      EXPECT_EQ(prueba::leer(programa_), paquete_nuevo_);
      ASSERT_EQ(reinicios(), antes + 1);
      // The restart calls are read under the recorder's mutex, which is the lock that guards its
      // list.
      std::lock_guard cierre(reinicios_->mutex);
      EXPECT_EQ(reinicios_->llamadas.back().first, programa_);
      // The running program's own arguments go to the new one.
      ASSERT_FALSE(reinicios_->llamadas.back().second.empty());
      EXPECT_NE(reinicios_->llamadas.back().second[0].find("prueba_ordenes_lanzador"), std::string::npos);
      // The old program waits under its second name for the new one's start.
      EXPECT_EQ(sobrantes(), std::vector<std::string>{".tovira.anterior"});
      // The old copy is removed so the next case's sobrantes() check starts empty.
      fs::remove(anterior());
    }
  }
}

}  // namespace
}  // namespace tovira::actualizar
