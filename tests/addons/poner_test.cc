#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "addons/catalogo_addons.h"
#include "addons/poner.h"
#include "addons/registro.h"
#include "comun/carpeta_temporal.h"
#include "comun/servidor_prueba.h"
#include "indice/fichero_local.h"
#include "instalar/bajar_json.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;

std::string sha_de(const std::string& datos) {
  Sha256 s;
  s.anadir(datos);
  return a_hex(s.terminar());
}

std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void crear(const fs::path& p, const std::string& datos) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << datos;
}

class PonerAddon : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = crear_cliente_http();
    ASSERT_TRUE(c) << c.error();
    cliente_.emplace(std::move(*c));
    auto u = url::Url::analizar(servidor_.direccion("/api/addons"));
    ASSERT_TRUE(u);
    url_.emplace(std::move(*u));
  }

  // Publishes `nombre` with `ficheros` (ruta -> content) under /api/addons/<nombre>,
  // its objects under /api/objetos/.
  AddonPublicado publicar(const std::string& nombre, const std::string& version,
                          const std::map<std::string, std::string>& ficheros) {
    AddonPublicado a{.nombre = nombre, .titulo = "T", .version = version};
    for (const auto& [ruta, datos] : ficheros) {
      a.ficheros.push_back({ruta, datos.size(), sha_de(datos)});
      servidor_.poner_cuerpo("/api/objetos/" + sha_de(datos), datos);
    }
    poner_catalogo(nombre, CatalogoAddons{"selmora.addons/1", 0, "objetos/", {a}});
    return a;
  }
  void poner_catalogo(const std::string& nombre, const CatalogoAddons& c) {
    servidor_.poner_cuerpo("/api/addons/" + nombre, escribir_compacto(c), "application/json");
  }
  Resultado<std::string> poner(std::string_view nombre) {
    return poner_addon(*cliente_, *url_, docs_.ruta(), nombre, {.espera = std::chrono::milliseconds(1)});
  }
  std::size_t pedidos_de_objetos() const {
    std::size_t n = 0;
    for (const auto& s : servidor_.solicitudes()) n += s.ruta.starts_with("/api/objetos/");
    return n;
  }
  std::string leer_cuerpo(const std::string& ruta) {
    auto u = url::Url::analizar(servidor_.direccion(ruta));
    auto cuerpo = detalle::bajar_cuerpo(*cliente_, *u);
    return cuerpo ? *cuerpo : std::string();
  }
  fs::path destino(const std::string& nombre) const { return docs_.ruta() / "AddOns" / nombre; }

  prueba::ServidorPrueba servidor_;
  prueba::CarpetaTemporal docs_;
  std::optional<Cliente> cliente_;
  std::optional<url::Url> url_;
};

TEST_F(PonerAddon, InstalaActualizaYNoBajaLoQueYaEsta) {
  const auto v1 = publicar("MiAddon", "1.0", {{"MiAddon.toc", "## Title: Mi\n"}, {"Sub/Viejo.lua", "v"},
                                              {"Sub/Caja.lua", "c"}, {"Otro/solo.lua", "s"}});
  auto r = poner("MiAddon");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "1.0");
  EXPECT_EQ(leer(destino("MiAddon") / "Sub" / "Viejo.lua"), "v");
  EXPECT_EQ(pedidos_de_objetos(), 4u);
  EXPECT_FALSE(fs::exists(docs_.ruta() / "Lanzador" / "descargas" / "MiAddon"));
  EXPECT_TRUE(fs::exists(docs_.ruta() / "Lanzador" / "descargas"));
  EXPECT_EQ(leer_registro(docs_.ruta()).addons.at("MiAddon"), (Puesto{"1.0", v1.ficheros}));
  const auto pedidos = servidor_.solicitudes("/api/addons/MiAddon");
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].cabecera("Cache-Control"), "no-cache");

  // Intact: only the catalogue is asked for.
  servidor_.borrar_registro();
  ASSERT_TRUE(poner("MiAddon"));
  EXPECT_EQ(servidor_.solicitudes().size(), 1u);

  // The update drops Sub/Viejo.lua and Otro/solo.lua, renames Sub/Caja.lua
  // only in letter case and changes the .toc.
  crear(destino("MiAddon") / "Otro" / "mio.txt", "del jugador");
  const auto v2 = publicar("MiAddon", "2.0", {{"MiAddon.toc", "## Title: Mi 2\n"}, {"sub/caja.lua", "c"}});
  servidor_.borrar_registro();
  r = poner("MiAddon");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "2.0");
  EXPECT_EQ(pedidos_de_objetos(), 2u);  // the new .toc, and sub/caja.lua (a new path on a case-sensitive disk)
  EXPECT_FALSE(fs::exists(destino("MiAddon") / "Sub" / "Viejo.lua"));
  EXPECT_TRUE(fs::exists(destino("MiAddon") / "Sub" / "Caja.lua"));  // differs only in case: kept
  EXPECT_FALSE(fs::exists(destino("MiAddon") / "Otro" / "solo.lua"));
  EXPECT_EQ(leer(destino("MiAddon") / "Otro" / "mio.txt"), "del jugador");
  EXPECT_EQ(leer(destino("MiAddon") / "MiAddon.toc"), "## Title: Mi 2\n");
  EXPECT_EQ(leer_registro(docs_.ruta()).addons.at("MiAddon"), (Puesto{"2.0", v2.ficheros}));
}

TEST_F(PonerAddon, TomaUnAddonPuestoAMano) {
  crear(destino("AMano") / "AMano.toc", "viejo");
  crear(destino("AMano") / "bien.lua", "bien");
  crear(destino("AMano") / "mio.lua", "mio");
  publicar("AMano", "3", {{"AMano.toc", "nuevo"}, {"bien.lua", "bien"}});
  const auto r = poner("AMano");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(pedidos_de_objetos(), 1u);
  EXPECT_EQ(leer(destino("AMano") / "AMano.toc"), "nuevo");
  EXPECT_EQ(leer(destino("AMano") / "mio.lua"), "mio");
  EXPECT_TRUE(leer_registro(docs_.ruta()).addons.contains("AMano"));
}

TEST_F(PonerAddon, FallosAntesDeTocarElDisco) {
  publicar("Bueno", "1", {{"Bueno.toc", "x"}});
  // The same catalogue under the other spelling: the entry's name still decides.
  servidor_.poner_cuerpo("/api/addons/bueno", leer_cuerpo("/api/addons/Bueno"));
  AddonPublicado malo{.nombre = "Malo", .titulo = "T", .version = "1", .ficheros = {{"a.lua", 1, std::string(64, 'a')}}};
  poner_catalogo("Malo", {"selmora.addons/1", 0, "objetos/", {malo}});
  poner_catalogo("Formato", {"selmora.addons/2", 0, "objetos/", {}});
  poner_catalogo("SinObjetos", {"selmora.addons/1", 0, "", {}});
  AddonPublicado rara = malo;
  rara.nombre = "Rara";
  rara.ficheros = {{"Rara.toc", 1, std::string(64, 'a')}};
  poner_catalogo("Rara", {"selmora.addons/1", 0, "http://[::1", {rara}});
  servidor_.poner_cuerpo("/api/addons/Roto", "{}");
  struct Caso {
    std::string nombre;
    std::string error;
  };
  const std::vector<Caso> casos = {
      {"mal nombre", "«mal nombre» no vale como nombre de addon"},
      {"../x", "«../x» no vale como nombre de addon"},
      {"bueno", "«bueno» no está en el catálogo"},
      {"Nadie", "/api/addons/Nadie contesta 404"},
      {"Roto", "/api/addons/Roto no es lo esperado: error decoding response body"},
      {"Formato", "el catálogo de addons no es selmora.addons/1"},
      {"SinObjetos", "el catálogo de addons no dice de dónde bajar los ficheros"},
      {"Malo", "Malo: falta Malo.toc"},
      {"Rara", "invalid IPv6 address"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const auto r = poner(c.nombre);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(pedidos_de_objetos(), 0u);
  EXPECT_FALSE(fs::exists(docs_.ruta() / "AddOns"));
  EXPECT_FALSE(fs::exists(docs_.ruta() / "Lanzador"));

  auto opaca = url::Url::analizar("mailto:addons@example.com");
  ASSERT_TRUE(opaca);
  const auto r = poner_addon(*cliente_, *opaca, docs_.ruta(), "Bueno");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "la URL del catálogo de addons no es válida");
}

TEST_F(PonerAddon, FallosDeDescarga) {
  struct Caso {
    std::string nombre;
    prueba::Respuesta respuesta;
    std::size_t pedidos;
    std::string error;
  };
  const std::string datos(100, 'd');
  const std::vector<Caso> casos = {
      {"Falta", {.estado = 404}, 3, "no se ha podido bajar Falta.toc (el servidor contesta 404)"},
      {"Danado", {.danar = {5}}, 3, "no se ha podido bajar Danado.toc (Danado.toc ha llegado dañado)"},
      {"Largo", {.cuerpo = datos + "x"}, 3, "no se ha podido bajar Largo.toc (Largo.toc ha llegado dañado)"},
      {"Cortado", {.cortar_tras = 10}, 3, "no se ha podido bajar Cortado.toc (la descarga se ha cortado: "},
      {"Grande", {.cuerpo = std::string(2'097'153, 'g')}, 1, "Grande.toc es demasiado grande"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const auto a = publicar(c.nombre, "1", {{c.nombre + ".toc", datos}});
    const std::string objeto = "/api/objetos/" + a.ficheros[0].sha256;
    servidor_.fijar(objeto, c.respuesta);
    servidor_.borrar_registro();
    const auto r = poner(c.nombre);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(servidor_.solicitudes(objeto).size(), c.pedidos);
    EXPECT_FALSE(fs::exists(destino(c.nombre)));
    EXPECT_FALSE(leer_registro(docs_.ruta()).addons.contains(c.nombre));
    servidor_.olvidar(objeto);
  }
}

TEST_F(PonerAddon, DosMiBSeAceptanYUnFalloPreviaNoSeReanuda) {
  const std::string grande(2'097'152, 'g');
  const auto a = publicar("Justo", "1", {{"Justo.toc", "t"}, {"z/grande.bin", grande}});
  const std::string objeto = "/api/objetos/" + sha_de(grande);
  servidor_.fijar(objeto, {.estado = 500});
  ASSERT_FALSE(poner("Justo"));
  // The first file arrived and stays in the download folder; AddOns is untouched.
  EXPECT_EQ(leer(docs_.ruta() / "Lanzador" / "descargas" / "Justo" / "Justo.toc"), "t");
  EXPECT_FALSE(fs::exists(destino("Justo")));
  servidor_.olvidar(objeto);
  servidor_.borrar_registro();
  const auto r = poner("Justo");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(pedidos_de_objetos(), 2u);  // fetched again: downloads do not resume
  EXPECT_EQ(fs::file_size(destino("Justo") / "z" / "grande.bin"), grande.size());
}

TEST_F(PonerAddon, ConsultaYObjetosAbsolutos) {
  AddonPublicado a{.nombre = "Q1", .titulo = "T", .version = "1", .ficheros = {{"Q1.toc", 1, sha_de("q")}}};
  poner_catalogo("Q1", {"selmora.addons/1", 0, "/almacen/", {a}});
  servidor_.poner_cuerpo("/almacen/" + sha_de("q"), "q");
  auto u = url::Url::analizar(servidor_.direccion("/api/addons/?k=v"));
  ASSERT_TRUE(u);
  const auto r = poner_addon(*cliente_, *u, docs_.ruta(), "Q1", {.espera = std::chrono::milliseconds(1)});
  ASSERT_TRUE(r) << r.error();
  const auto pedidos = servidor_.solicitudes();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[0].ruta, "/api/addons/Q1?k=v");
  EXPECT_EQ(pedidos[1].ruta, "/almacen/" + sha_de("q"));
}

TEST(CatalogoAddons, TextosDeLaBajada) {
  prueba::ServidorPrueba servidor;
  auto cliente = crear_cliente_http();
  ASSERT_TRUE(cliente);
  servidor.poner_cuerpo("/sin-interfaz", R"({"formato":"selmora.addons/1","objetos":" ","addons":[]})");
  servidor.poner_cuerpo("/sin-objetos", R"({"formato":"selmora.addons/1","addons":[]})");
  servidor.poner_cuerpo("/mayus", R"({"formato":"Selmora.addons/1","objetos":"o","addons":[]})");
  servidor.poner_cuerpo("/espacio", R"({"formato":"selmora.addons/1 ","objetos":"o","addons":[]})");
  struct Caso {
    std::string direccion;
    std::string error;  // "" when fetched and accepted
  };
  const std::vector<Caso> casos = {
      {servidor.direccion("/sin-interfaz"), ""},
      {servidor.direccion("/sin-objetos"), "/sin-objetos no es lo esperado: error decoding response body"},
      {servidor.direccion("/mayus"), "el catálogo de addons no es selmora.addons/1"},
      {servidor.direccion("/espacio"), "el catálogo de addons no es selmora.addons/1"},
      {servidor.direccion("/nada?x=1"), "/nada contesta 404"},
      {"http://127.0.0.1:1/api/addons", "sin conexión con 127.0.0.1: error sending request for url"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.direccion);
    auto u = url::Url::analizar(c.direccion);
    ASSERT_TRUE(u);
    auto cat = bajar_catalogo_addons(*cliente, *u);
    std::string error;
    if (!cat) error = cat.error();
    else if (auto r = comprobar_catalogo_addons(*cat); !r) error = r.error();
    EXPECT_TRUE(error.starts_with(c.error) && (c.error.empty() == error.empty())) << error;
  }
}

}  // namespace
}  // namespace tovira
