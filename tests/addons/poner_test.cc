#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "addons/borrar.h"
#include "addons/catalogo_addons.h"
#include "addons/poner.h"
#include "addons/registro.h"
#include "comun/carpeta_temporal.h"
#include "comun/digesto_prueba.h"
#include "comun/ficheros_prueba.h"
#include "comun/servidor_prueba.h"
#include "documentos/fichero_local.h"
#include "documentos/rutas.h"
#include "red/bajar_json.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using prueba::escribir;
using prueba::leer;

using prueba::sha256_de;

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
      a.ficheros.push_back({ruta, datos.size(), sha256_de(datos)});
      servidor_.poner_cuerpo("/api/objetos/" + sha256_de(datos), datos);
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
    auto cuerpo = bajar_documento(*cliente_, *u);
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
  escribir(destino("MiAddon") / "Otro" / "mio.txt", "del jugador");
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
  escribir(destino("AMano") / "AMano.toc", "viejo");
  escribir(destino("AMano") / "bien.lua", "bien");
  escribir(destino("AMano") / "mio.lua", "mio");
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
  const std::string objeto = "/api/objetos/" + sha256_de(grande);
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
  AddonPublicado a{.nombre = "Q1", .titulo = "T", .version = "1", .ficheros = {{"Q1.toc", 1, sha256_de("q")}}};
  poner_catalogo("Q1", {"selmora.addons/1", 0, "/almacen/", {a}});
  servidor_.poner_cuerpo("/almacen/" + sha256_de("q"), "q");
  auto u = url::Url::analizar(servidor_.direccion("/api/addons/?k=v"));
  ASSERT_TRUE(u);
  const auto r = poner_addon(*cliente_, *u, docs_.ruta(), "Q1", {.espera = std::chrono::milliseconds(1)});
  ASSERT_TRUE(r) << r.error();
  const auto pedidos = servidor_.solicitudes();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[0].ruta, "/api/addons/Q1?k=v");
  EXPECT_EQ(pedidos[1].ruta, "/almacen/" + sha256_de("q"));
}

// An update that turns a listed file into a folder, or a folder into a
// file, goes through, and so does the way back.
TEST_F(PonerAddon, UnFicheroQueSeVuelveCarpetaYAlReves) {
  using Version = std::map<std::string, std::string>;
  struct Caso {
    std::string nombre;
    std::vector<Version> versiones;  // installed in turn
  };
  const std::vector<Caso> casos = {
      {"Fic", {{{"Fic.toc", "1"}, {"Extra", "fichero"}}, {{"Fic.toc", "2"}, {"Extra/b.lua", "dentro"}},
               {{"Fic.toc", "3"}, {"Extra", "otra vez fichero"}}}},
      {"Hondo", {{{"Hondo.toc", "1"}, {"a/b/c.lua", "c"}, {"a/d.lua", "d"}}, {{"Hondo.toc", "2"}, {"a", "plano"}},
                 {{"Hondo.toc", "3"}, {"a/b/c.lua", "c2"}}}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    for (std::size_t i = 0; i < c.versiones.size(); ++i) {
      SCOPED_TRACE(i);
      const auto a = publicar(c.nombre, std::to_string(i + 1), c.versiones[i]);
      const auto r = poner(c.nombre);
      ASSERT_TRUE(r) << r.error();
      for (const auto& [ruta, datos] : c.versiones[i]) EXPECT_EQ(leer(ruta_local(destino(c.nombre), ruta)), datos);
      std::size_t ficheros = 0;
      for (const auto& e : fs::recursive_directory_iterator(destino(c.nombre))) ficheros += e.is_regular_file();
      EXPECT_EQ(ficheros, c.versiones[i].size());
      EXPECT_EQ(leer_registro(docs_.ruta()).addons.at(c.nombre).ficheros, a.ficheros);
    }
  }

  // A folder that still holds a file of the player's is never emptied for a
  // file of the same name: the placement fails and the player's file stays.
  publicar("Mio", "1", {{"Mio.toc", "1"}, {"Extra/b.lua", "b"}});
  ASSERT_TRUE(poner("Mio"));
  escribir(destino("Mio") / "Extra" / "mio.txt", "del jugador");
  publicar("Mio", "2", {{"Mio.toc", "1"}, {"Extra", "fichero"}});
  const auto r = poner("Mio");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no se puede colocar Extra: la carpeta Extra tiene ficheros que no puso el lanzador");
  EXPECT_EQ(leer(destino("Mio") / "Extra" / "mio.txt"), "del jugador");
  // Nothing went before the refusal: the registry still names the old
  // version's file, and it is there.
  EXPECT_EQ(leer(destino("Mio") / "Extra" / "b.lua"), "b");
  EXPECT_EQ(leer_registro(docs_.ruta()).addons.at("Mio").version, "1");

  // An empty folder where a file goes holds nothing of anyone's: it goes.
  fs::create_directories(destino("Vacio") / "Extra");
  publicar("Vacio", "1", {{"Vacio.toc", "1"}, {"Extra", "fichero"}});
  ASSERT_TRUE(poner("Vacio"));
  EXPECT_EQ(leer(destino("Vacio") / "Extra"), "fichero");
}

// Every entry below `carpeta` by its relative path, with a file's content.
std::map<std::string, std::string> contenido_de(const fs::path& carpeta) {
  std::map<std::string, std::string> todo;
  for (const auto& e : fs::recursive_directory_iterator(carpeta)) {
    todo[fs::relative(e.path(), carpeta).string()] = e.is_regular_file() ? leer(e.path()) : "<carpeta>";
  }
  return todo;
}

// The folders of the documents tree are the player's: a link at one of them
// is followed, for writing as any program of the player's would. The
// launcher's own places never lead it elsewhere: a link at its download
// folders goes as a link, and so does one where a listed file goes.
TEST_F(PonerAddon, LosEnlacesDelJugadorSeSiguenYLosDelLanzadorNo) {
  const fs::path fuera = docs_.ruta().parent_path() / (docs_.ruta().filename().string() + "-fuera");
  struct Caso {
    std::string nombre;
    std::string enlace;                         // below the documents folder, to `fuera`
    std::map<std::string, std::string> cambios;  // in `fuera` by the install; "*": any content
    std::vector<std::string> quitados;           // from `fuera` by an update and the removal
  };
  const std::vector<Caso> casos = {
      {"Descargas", "Lanzador/descargas", {}, {}},
      {"Temporal", "Lanzador/descargas/Temporal", {}, {}},
      {"Hoja", "AddOns/Hoja/Hoja.toc", {}, {}},
      {"Carpeta", "AddOns/Carpeta", {{"Carpeta.toc", "nuevo"}, {"s/x.lua", "x"}}, {"Carpeta.toc", "s/x.lua", "s"}},
      {"Sub", "AddOns/Sub/s", {{"x.lua", "x"}}, {"x.lua"}},
      {"Todos", "AddOns", {{"Todos/Todos.toc", "nuevo"}, {"Todos/s/x.lua", "x"}}, {"Todos/Todos.toc", "Todos/s/x.lua"}},
      {"Propia", "Lanzador", {{"addons.json", "*"}, {"addons.json.cerrojo", ""}, {"descargas", "<carpeta>"}}, {}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    fs::remove_all(docs_.ruta());
    fs::remove_all(fuera);
    // What lies outside looks like a download folder and like the add-on.
    for (const std::string& sub : std::vector<std::string>{"", c.nombre, c.nombre + "/s", "Temporal"}) {
      escribir(fuera / sub / (c.nombre + ".toc"), "ajeno");
      escribir(fuera / sub / "s" / "x.lua", "ajeno");
    }
    const fs::path enlace = docs_.ruta() / c.enlace;
    fs::create_directories(enlace.parent_path());
    fs::create_symlink(c.enlace == "AddOns/Hoja/Hoja.toc" ? fuera / "Hoja.toc" : fuera, enlace);
    auto esperado = contenido_de(fuera);
    for (const auto& [ruta, datos] : c.cambios) esperado[ruta] = datos;

    publicar(c.nombre, "1", {{c.nombre + ".toc", "nuevo"}, {"s/x.lua", "x"}});
    const auto r = poner(c.nombre);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(leer(destino(c.nombre) / (c.nombre + ".toc")), "nuevo");
    EXPECT_EQ(leer(destino(c.nombre) / "s" / "x.lua"), "x");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destino(c.nombre) / (c.nombre + ".toc"))));
    EXPECT_EQ(leer_registro(docs_.ruta()).addons.at(c.nombre).version, "1");
    const fs::path descargas = docs_.ruta() / "Lanzador" / "descargas";
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(descargas)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(descargas / c.nombre)));
    // The player's links stay links.
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(enlace)), !c.cambios.empty());
    auto despues = contenido_de(fuera);
    for (const auto& [ruta, datos] : c.cambios) {
      if (datos == "*" && despues.contains(ruta)) despues[ruta] = "*";
    }
    EXPECT_EQ(despues, esperado);

    // An update that drops a file, then the removal: only what the launcher
    // placed goes, wherever the player's links lead.
    publicar(c.nombre, "2", {{c.nombre + ".toc", "dos"}});
    const auto actualizado = poner(c.nombre);
    ASSERT_TRUE(actualizado) << actualizado.error();
    EXPECT_EQ(leer(destino(c.nombre) / (c.nombre + ".toc")), "dos");
    EXPECT_FALSE(fs::exists(destino(c.nombre) / "s" / "x.lua"));
    const auto quitado = borrar_addon(docs_.ruta(), c.nombre);
    ASSERT_TRUE(quitado) << quitado.error();
    EXPECT_FALSE(leer_registro(docs_.ruta()).addons.contains(c.nombre));
    for (const std::string& ruta : c.quitados) esperado.erase(ruta);
    despues = contenido_de(fuera);
    for (const auto& [ruta, datos] : c.cambios) {
      if (datos == "*" && despues.contains(ruta)) despues[ruta] = "*";
    }
    EXPECT_EQ(despues, esperado);
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(enlace)), !c.cambios.empty());
  }
  fs::remove_all(fuera);
}

// An installed add-on whose folder the player moved and linked back (as an
// author does with the add-on they work on): an update places and deletes
// where the link leads, and the removal deletes there only what the launcher
// placed. The linked folder itself, and the player's files in it, stay.
TEST_F(PonerAddon, UnAddonEnlazadoSeActualizaYSeQuitaDondeLleva) {
  const fs::path fuera = docs_.ruta().parent_path() / (docs_.ruta().filename().string() + "-fuera");
  publicar("Movido", "1", {{"Movido.toc", "1"}, {"viejo.lua", "v"}, {"sub/a.lua", "a"}});
  ASSERT_TRUE(poner("Movido"));
  fs::remove_all(fuera);
  fs::rename(destino("Movido"), fuera);
  fs::create_directory_symlink(fuera, destino("Movido"));
  escribir(fuera / "mio.txt", "del jugador");

  publicar("Movido", "2", {{"Movido.toc", "2"}, {"sub/a.lua", "a2"}});
  const auto r = poner("Movido");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(contenido_de(fuera), (std::map<std::string, std::string>{
                                     {"Movido.toc", "2"}, {"mio.txt", "del jugador"}, {"sub", "<carpeta>"},
                                     {"sub/a.lua", "a2"}}));

  ASSERT_TRUE(borrar_addon(docs_.ruta(), "Movido"));
  EXPECT_EQ(contenido_de(fuera), (std::map<std::string, std::string>{{"mio.txt", "del jugador"}}));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(destino("Movido"))));
  // Emptied, the folder a link leads to is still not removed as a whole.
  fs::remove(fuera / "mio.txt");
  ASSERT_TRUE(poner("Movido"));
  ASSERT_TRUE(borrar_addon(docs_.ruta(), "Movido"));
  EXPECT_TRUE(fs::is_directory(fuera));
  EXPECT_TRUE(fs::is_empty(fuera));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(destino("Movido"))));
  fs::remove_all(fuera);
}

// Runs `f` on a thread of its own; when it has not ended within a deadline
// far beyond any real run, the test fails and `desatascar` frees it, again
// and again until it ends.
template <class F>
auto sin_colgarse(F f, const std::function<void()>& desatascar) {
  auto futuro = std::async(std::launch::async, std::move(f));
  if (futuro.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
    ADD_FAILURE() << "se ha quedado esperando";
    do desatascar();
    while (futuro.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout);
  }
  return futuro.get();
}

// A FIFO opened for writing without blocking lets a reader that waits on it
// go on (it then reads the end).
void abrir_fifo(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// A listed file that is a FIFO, a device or a link to one is "not right": it
// is replaced by the published file, without waiting on it.
TEST_F(PonerAddon, UnFifoOUnDispositivoNoEsElFichero) {
  const fs::path fifo = destino("Raro") / "fifo.lua";
  fs::create_directories(destino("Raro"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", destino("Raro") / "cero.lua");
  fs::create_symlink("/dev/null", destino("Raro") / "nulo.lua");
  const fs::path fifo_enlazado = docs_.ruta() / "otro-fifo";
  ASSERT_EQ(::mkfifo(fifo_enlazado.c_str(), 0644), 0);
  fs::create_symlink(fifo_enlazado, destino("Raro") / "enlace.lua");
  publicar("Raro", "1", {{"Raro.toc", "t"}, {"fifo.lua", "f"}, {"cero.lua", "c"}, {"nulo.lua", "n"},
                         {"enlace.lua", "e"}});
  const auto r = sin_colgarse([&] { return poner("Raro"); }, [&] {
    abrir_fifo(fifo);
    abrir_fifo(fifo_enlazado);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(pedidos_de_objetos(), 5u);
  for (const auto& [ruta, datos] : std::map<std::string, std::string>{
           {"fifo.lua", "f"}, {"cero.lua", "c"}, {"nulo.lua", "n"}, {"enlace.lua", "e"}}) {
    SCOPED_TRACE(ruta);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destino("Raro") / ruta)));
    EXPECT_EQ(leer(destino("Raro") / ruta), datos);
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo_enlazado)));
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
