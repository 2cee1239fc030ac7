/*
 * Drives the launcher's commands by name through prueba::Lanzador, which calls a command with JSON
 * arguments and returns a Contestacion holding its outcome, its text and counters taken at the
 * moment it answered. Each test puts a catalogue and published builds on a local test server,
 * optionally installs a build on disk under the games root, then checks the exact answer text, the
 * requests the server recorded and what changed on disk. Fixtures that run a real shell script as
 * the game check what repair, uninstall and install refuse or allow while it runs, and what
 * process state the started game inherits from the launcher.
 */
#include "lanzador/ordenes.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "instalar/instalado.h"
#include "lanzador/mando_prueba.h"
#include "plataforma/procesos.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using prueba::AbridorFalso;
using prueba::Contestacion;
using prueba::Lanzador;
using prueba::rechazada;
using prueba::resuelta;

// The build's platform name, which ver_catalogo reports as "plataforma" in its answer.
const std::string plataforma_propia(plataforma::nombre_plataforma);

// Parsing with exceptions off turns text that is not JSON into a discarded value, so the later
// comparisons fail instead of the test throwing.
Json json_de(const Contestacion& c) {
  EXPECT_EQ(c.desenlace, plataforma::Desenlace::resuelta) << c.texto;
  return Json::parse(c.texto, nullptr, false);
}

// ---- ver_catalogo and servidor ----

TEST(VerCatalogo, UnaPeticionPorEjecucionYOtraTrasUnFallo) {
  Lanzador l;
  // Keys in another order than the answer's, no `nombre`, two platforms.
  l.servidor().poner_cuerpo(
      std::string(prueba::ruta_catalogo),
      R"({"juegos":[{"argumentos":["-a","b c"],"plataformas":{"windows":"w.json","linux":"l.json"},)"
      R"("nombre":"Uno","id":"uno","lema":"El «primero»","web":"https://uno.example/"},)"
      R"({"id":"dos","nombre":"Dos","plataformas":{},"extra":1}],"formato":"rirozurozaz.catalogo/1"})");
  // The queued 503 answers only the first request; the second call then fetches the fixed body,
  // and the third call and the server lookups use the kept catalogue, which is why exactly two
  // catalogue requests are seen at the end.
  l.servidor().encolar(std::string(prueba::ruta_catalogo), {.estado = 503});

  EXPECT_EQ(l.llamar("ver_catalogo"), rechazada("/descargas/escritorio/catalogo.json contesta 503"));
  // The answer has a fixed key order, fills missing fields with "" or [], drops unknown keys
  // ("extra", "formato"), lists platforms as linux before windows although the source gave windows
  // first, and has an empty top-level "nombre" because the catalogue has none.
  const std::string esperado =
      R"({"nombre":"","plataforma":")" + plataforma_propia +
      R"(","juegos":[{"id":"uno","nombre":"Uno","lema":"El «primero»","web":"https://uno.example/","noticias":"",)"
      R"("mundo":"","plataformas":{"linux":"l.json","windows":"w.json"},"argumentos":["-a","b c"]},)"
      R"({"id":"dos","nombre":"Dos","lema":"","web":"","noticias":"","mundo":"","plataformas":{},"argumentos":[]}]})";
  EXPECT_EQ(l.llamar("ver_catalogo"), resuelta(esperado));
  EXPECT_EQ(l.llamar("ver_catalogo"), resuelta(esperado));
  // Game "dos" names no world document, so it is reported offline with no request for it.
  EXPECT_EQ(l.llamar("servidor", R"({"id":"dos"})"), resuelta(R"({"en_linea":false,"jugadores":0,"contenido":null})"));
  EXPECT_EQ(l.llamar("servidor", R"({"id":"tres"})"), rechazada("no hay ningún juego «tres»"));
  EXPECT_EQ(l.servidor().solicitudes(prueba::ruta_catalogo).size(), 2u);
}

// Only a boolean false "activo" turns a reachable world offline, and "jugadores" counts only as a
// non-negative integer that fits in 64 bits, otherwise 0; a document that fails to arrive or to
// parse is offline, while one that parses but is not an object is online with nothing.
TEST(Servidor, LeeSoloLoQueCuentaDelDocumentoDelMundo) {
  Lanzador l;
  l.poner_catalogo({prueba::juego_publicado("uno", {}, "mundo.json")});
  const std::string ruta = "/descargas/escritorio/mundo.json";  // relative to the catalogue
  struct Caso {
    std::string nombre;
    prueba::Respuesta respuesta;
    std::string esperado;
  };
  // Every case except the failure ones answers 200 with the given body.
  auto cuerpo = [](std::string texto) { return prueba::Respuesta{.cuerpo = std::move(texto)}; };
  const std::string fuera = R"({"en_linea":false,"jugadores":0,"contenido":null})";
  // The answer for a document that arrived and parsed but gave nothing usable.
  const std::string vacio = R"({"en_linea":true,"jugadores":0,"contenido":null})";
  // "mundos" entries without a string "contenido" are passed over, and an empty string still
  // counts as content, as the z, y, x case shows.
  const std::vector<Caso> casos = {
      {"inactivo con 12", cuerpo(R"({"activo":false,"jugadores":12})"),
       R"({"en_linea":false,"jugadores":12,"contenido":null})"},
      {"activo como texto", cuerpo(R"({"activo":"no","jugadores":3})"),
       R"({"en_linea":true,"jugadores":3,"contenido":null})"},
      {"jugadores negativos", cuerpo(R"({"jugadores":-3})"), vacio},
      {"jugadores con fracción cero", cuerpo(R"({"jugadores":12.0})"), vacio},
      {"jugadores con fracción", cuerpo(R"({"jugadores":1.5})"), vacio},
      {"jugadores con exponente", cuerpo(R"({"jugadores":1e2})"), vacio},
      {"jugadores como texto", cuerpo(R"({"jugadores":"12"})"), vacio},
      {"jugadores en el límite", cuerpo(R"({"jugadores":18446744073709551615})"),
       R"({"en_linea":true,"jugadores":18446744073709551615,"contenido":null})"},
      {"jugadores pasado el límite", cuerpo(R"({"jugadores":18446744073709551616})"), vacio},
      {"mundos b, a, c",
       cuerpo(R"({"mundos":{"b":{"contenido":"de b"},"a":{"contenido":5},"c":{"contenido":"de c"}}})"),
       R"({"en_linea":true,"jugadores":0,"contenido":"de b"})"},
      {"contenido vacío cuenta", cuerpo(R"({"mundos":{"z":{},"y":"x","x":{"contenido":""}}})"),
       R"({"en_linea":true,"jugadores":0,"contenido":""})"},
      {"mundos como lista", cuerpo(R"({"mundos":[{"contenido":"x"}]})"), vacio},
      {"documento lista", cuerpo(R"([{"activo":false}])"), vacio},
      {"documento null", cuerpo("null"), vacio},
      {"404", {.estado = 404}, fuera},
      {"503", {.estado = 503, .cuerpo = R"({"activo":true})"}, fuera},
      {"no es JSON", cuerpo("<html>caído</html>"), fuera},
      {"cuerpo vacío", cuerpo(""), fuera},
      {"cortado", {.cuerpo = R"({"activo":true,"jugadores":5})", .cortar_tras = 10}, fuera},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // Forgetting the previous fixed reply and clearing the log means the single request checked
    // below belongs to this case alone.
    l.servidor().olvidar(ruta);
    l.servidor().fijar(ruta, caso.respuesta);
    l.servidor().borrar_registro();
    EXPECT_EQ(l.llamar("servidor", R"({"id":"uno"})"), resuelta(caso.esperado));
    const auto pedidas = l.servidor().solicitudes(ruta);
    ASSERT_EQ(pedidas.size(), 1u);     // no retry, never kept
    EXPECT_EQ(pedidas[0].ruta, ruta);  // no query pair added
  }
}

// A game without a world asks for nothing, an absolute world address is used as it stands, and an
// address that cannot be joined is rejected.
TEST(Servidor, SinMundoNoPideNadaYUnaDireccionMalaSeRechaza) {
  Lanzador l;
  // direccion gives a full address on the test server, outside the catalogue's folder, so it must
  // not be resolved relative to the catalogue.
  Juego absoluto = prueba::juego_publicado("abs", {}, l.servidor().direccion("/otro/estado.json"));
  l.poner_catalogo({prueba::juego_publicado("sin"), absoluto, prueba::juego_publicado("mal", {}, "https://[::1")});
  l.servidor().poner_cuerpo("/otro/estado.json", R"({"jugadores":7,"mundos":{"m":{"contenido":"selmora-2"}}})");

  EXPECT_EQ(l.llamar("servidor", R"({"id":"sin"})"), resuelta(R"({"en_linea":false,"jugadores":0,"contenido":null})"));
  EXPECT_EQ(l.servidor().solicitudes().size(), 1u);  // only the catalogue
  EXPECT_EQ(l.llamar("servidor", R"({"id":"abs"})"),
            resuelta(R"({"en_linea":true,"jugadores":7,"contenido":"selmora-2"})"));
  // The expected error is computed with the same unir call, so the test does not hard-code the URL
  // parser's wording.
  EXPECT_EQ(l.llamar("servidor", R"({"id":"mal"})"), rechazada(l.est().url_catalogo.unir("https://[::1").error()));
}

// ---- estado_juego ----

class EstadoJuego : public ::testing::Test {
 protected:
  // Every test of this fixture works on the single catalogue game "uno".
  EstadoJuego() { l_.poner_catalogo({prueba::juego_publicado("uno")}); }

  // json_de also fails the test when this call is rejected.
  Json estado() { return json_de(l_.llamar("estado_juego", R"({"id":"uno"})")); }

  // Build `codigo` of "uno" with files of these contents (the first one is
  // the executable), objects in the store.
  Indice build(std::uint64_t codigo, const std::vector<std::string>& contenidos, std::string contenido = "") {
    std::vector<Fichero> ficheros;
    for (std::size_t i = 0; i < contenidos.size(); ++i) {
      // Files are named f0.bin, f1.bin and so on, with f0.bin as the executable.
      ficheros.push_back(l_.fichero("f" + std::to_string(i) + ".bin", contenidos[i]));
    }
    return Lanzador::indice("uno", codigo, std::move(ficheros), std::move(contenido));
  }

  Lanzador l_;
};

// Checks which build is installed, which is published, the pending download size, and whether the
// update is needed or forced.
TEST_F(EstadoJuego, VersionesYBytesPendientes) {
  struct Caso {
    std::string nombre;
    std::optional<Indice> instalado;
    Indice publicado;
    std::uint64_t minimo;
    bool indice_caido;
    // expected
    Json instalado_json;
    std::uint64_t bytes;
    bool actualizar;
    bool obligatoria;
  };
  // Pending bytes are summed per distinct content the installed index lacks, e.g. 17 = "exe" (3) +
  // "datos de cinco" (14), and 6 for "nuevo!" counted once; forced means installed below minimum
  // (3 < 4 yes, 3 < 3 no); an installed build above the published one is never downgraded.
  const std::vector<Caso> casos = {
      {"no instalado", std::nullopt, build(5, {"exe", "datos de cinco"}), 1, false, nullptr, 17, false, false},
      {"5 y 5", build(5, {"exe"}), build(5, {"exe"}), 1, false, 5, 0, false, false},
      {"7 y 5: no se baja de versión", build(7, {"exe 7"}), build(5, {"exe 5"}), 1, false, 7, 0, false, false},
      {"3 y 5 con mínimo 4", build(3, {"exe 3"}), build(5, {"exe 5"}), 4, false, 3, 5, true, true},
      {"3 y 5 con mínimo 3", build(3, {"exe 3"}), build(5, {"exe 5"}), 3, false, 3, 5, true, false},
      // Two new files share one content the installed build lacks; the
      // third content is installed already.
      {"contenido compartido una vez", build(3, {"exe", "viejo"}), build(5, {"exe", "nuevo!", "nuevo!", "viejo"}), 1,
       false, 3, 6, true, false},
      {"índice inalcanzable", build(3, {"exe 3"}), build(5, {"exe 5"}), 4, true, 3, 0, true, true},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // Each case starts from an empty games root so an earlier install does not carry over.
    fs::remove_all(l_.raiz());
    if (caso.instalado) {
      // The installed files hold "x", not their indexed contents, yet the expected byte counts
      // match the indexes, so pending bytes come from the indexes' content hashes and not from the
      // files on disk.
      std::vector<std::string> contenidos(caso.instalado->ficheros.size(), "x");
      l_.instalar_en_disco(*caso.instalado, contenidos);
    }
    l_.publicar(caso.publicado, {.minimo = caso.minimo});
    const std::string ruta_indice = prueba::ruta_indice("uno", caso.publicado.codigo);
    // Any 404 left from an earlier case is forgotten, and the log is cleared so the index request
    // count below is only this call's.
    l_.servidor().olvidar(ruta_indice);
    if (caso.indice_caido) l_.servidor().fijar(ruta_indice, {.estado = 404});
    l_.servidor().borrar_registro();

    const Json e = estado();
    EXPECT_EQ(e["instalado"], caso.instalado_json);
    EXPECT_EQ(e["publicado"], caso.publicado.codigo);
    EXPECT_EQ(e["minimo"], caso.minimo);
    EXPECT_EQ(e["bytes"], caso.bytes);
    EXPECT_EQ(e["actualizar"], caso.actualizar);
    EXPECT_EQ(e["obligatoria"], caso.obligatoria);
    EXPECT_EQ(e["error"], nullptr);
    EXPECT_EQ(e["carpeta"], (l_.raiz() / "uno").string());
    // The new index is fetched only for a pending update.
    EXPECT_EQ(l_.servidor().solicitudes(ruta_indice).size(), caso.actualizar ? 1u : 0u);
  }
}

// The answer is compact JSON with all eleven keys in this order; "bytes" is 5 because "común" is
// installed already and only "exe 5" is new.
TEST_F(EstadoJuego, TextoCompactoConSusClavesEnOrden) {
  l_.instalar_en_disco(build(3, {"exe 3", "común"}, "mapa-1"), {"exe 3", "común"});
  l_.publicar(build(5, {"exe 5", "común"}, "mapa-2"),
              {.minimo = 4, .contenido = "mapa-2", .notas = "Novedades:\n«más»"});
  EXPECT_EQ(l_.llamar("estado_juego", R"({"id":"uno"})"),
            resuelta(R"({"instalado":3,"contenido":"mapa-1","publicado":5,"minimo":4,"contenido_publicado":"mapa-2",)"
                     R"("notas":"Novedades:\n«más»","bytes":5,"actualizar":true,"obligatoria":true,"carpeta":")" +
                     (l_.raiz() / "uno").string() + R"(","error":null})"));
}

TEST_F(EstadoJuego, ElFalloDeLaVersionVaEnErrorYElDelCatalogoRechaza) {
  l_.instalar_en_disco(build(3, {"exe 3"}), {"exe 3"});
  l_.publicar(build(5, {"exe 5"}));
  // From here on the launcher answers from a catalogue it already holds, which the offline checks
  // below rely on.
  EXPECT_EQ(estado()["actualizar"], true);  // the catalogue is kept from here on

  const std::string sin_version =
      R"({"instalado":3,"contenido":"","publicado":null,"minimo":null,"contenido_publicado":null,"notas":"",)"
      R"("bytes":0,"actualizar":false,"obligatoria":false,"carpeta":")" +
      (l_.raiz() / "uno").string() + R"(","error":)";
  // A failing version document still resolves: the published fields become null, nothing is
  // pending, and the failure text goes into "error".
  l_.servidor().fijar(prueba::ruta_version("uno"), {.estado = 404});
  EXPECT_EQ(l_.llamar("estado_juego", R"({"id":"uno"})"),
            resuelta(sin_version + R"("/descargas/escritorio/juegos/uno/version.json contesta 404"})"));

  // An id with a record on disk but not in the catalogue.
  l_.instalar_en_disco(Lanzador::indice("otro", 1, {Fichero{.ruta = "a", .bytes = 1, .sha256 = std::string(64, 'a')}}),
                       {"a"});
  EXPECT_EQ(l_.llamar("estado_juego", R"({"id":"otro"})"), rechazada("no hay ningún juego «otro»"));

  // No network at all: the kept catalogue still answers the installed fields.
  l_.apagar_servidor();
  const Json e = estado();
  EXPECT_EQ(e["instalado"], 3);
  EXPECT_EQ(e["publicado"], nullptr);
  EXPECT_EQ(e["actualizar"], false);
  EXPECT_EQ(e["carpeta"], (l_.raiz() / "uno").string());
  ASSERT_TRUE(e["error"].is_string());
  EXPECT_TRUE(e["error"].get<std::string>().starts_with("sin conexión con 127.0.0.1: ")) << e["error"];

  // No network and nothing kept: the catalogue's text.
  Lanzador otro;
  otro.apagar_servidor();
  const Contestacion c = otro.llamar("estado_juego", R"({"id":"uno"})");
  EXPECT_EQ(c.desenlace, plataforma::Desenlace::rechazada);
  EXPECT_TRUE(c.texto.starts_with("sin conexión con 127.0.0.1: ")) << c.texto;
}

// ---- install, repair, uninstall ----

TEST(InstalarRepararDesinstalar, UnJuegoDePrincipioAFin) {
  Lanzador l;
  l.poner_catalogo({prueba::juego_publicado("uno")});
  // a.pak and b.pak share this content, so both files come from the same object, and the repair
  // below fetches both again.
  const std::string grande(300000, 'g');
  const fs::path jugado = l.temporal() / "jugado";
  // The game is a script whose output lands in `jugado`, so its start can be seen from the test.
  const std::string guion = prueba::guion_que_escribe(jugado, "echo jugado");
  const Indice v3 = Lanzador::indice("uno", 3,
                                     {l.fichero("juego.sh", guion), l.fichero("datos/a.pak", grande),
                                      l.fichero("datos/b.pak", grande), l.fichero("léeme.txt", "hola")});
  l.publicar(v3);
  const fs::path version = l.raiz() / "uno" / "v3";

  const Contestacion instalado = l.llamar("instalar_juego", R"({"id":"uno"})");
  // The install answers the build code it installed.
  EXPECT_EQ(instalado, resuelta("3"));
  for (const char* ruta : {"datos/a.pak", "datos/b.pak"}) EXPECT_EQ(prueba::leer(version / ruta), grande);
  EXPECT_EQ(prueba::leer(version / "léeme.txt"), "hola");
  // What the install put on disk starts as it is.
  EXPECT_EQ(l.llamar("jugar", R"({"id":"uno"})"), resuelta("null"));
  // jugar answers before the game has written, hence the wait.
  ASSERT_TRUE(prueba::esperar_hasta([&] { return fs::exists(jugado); }));
  EXPECT_EQ(prueba::leer(jugado), "jugado\n");
  // A game that runs keeps its folder from the repair and the uninstall below.
  ASSERT_TRUE(prueba::esperar_hasta([&] { return !plataforma::carpeta_en_uso(l.raiz()); }));

  // Every report is a compact "progreso" payload with its seven keys in
  // order; the closing one ("terminando") came before the answer.
  auto eventos = l.emisor().eventos();
  ASSERT_FALSE(eventos.empty());
  // Every recorded event arrived before the answer, so none came after install returned.
  EXPECT_EQ(instalado.eventos_al_responder, eventos.size());
  const std::vector<std::string> claves = {"juego",     "fase",     "hecho",         "total",
                                           "velocidad", "ficheros", "ficheros_total"};
  for (const auto& [nombre, carga] : eventos) {
    SCOPED_TRACE(carga);
    EXPECT_EQ(nombre, "progreso");
    // No spaces anywhere means the payload is compact; the values here hold no spaces either.
    EXPECT_EQ(carga.find(' '), std::string::npos);
    const Json p = Json::parse(carga, nullptr, false);
    ASSERT_TRUE(p.is_object());
    std::vector<std::string> vistas;
    for (const auto& [clave, valor] : p.items()) vistas.push_back(clave);
    EXPECT_EQ(vistas, claves);
    EXPECT_EQ(p["juego"], "uno");
  }
  EXPECT_EQ(Json::parse(eventos.back().second)["fase"], "terminando");

  // Repair: one damaged and one missing file, both fetched again.
  prueba::escribir(version / "datos/a.pak", "roto");
  fs::remove(version / "datos/b.pak");
  const std::size_t antes = eventos.size();
  // The repair answers how many files it fetched again, here 2.
  EXPECT_EQ(l.llamar("reparar_juego", R"({"id":"uno"})"), resuelta("2"));
  for (const char* ruta : {"datos/a.pak", "datos/b.pak"}) EXPECT_EQ(prueba::leer(version / ruta), grande);
  // Its reports are the ticker's only (no closing one, so a quick repair
  // may show none): checking, then downloading, never back.
  eventos = l.emisor().eventos();
  std::vector<std::string> fases;
  // Empty phase words are skipped and repeats collapsed, so a sample run "", "comprobando",
  // "comprobando", "descargando" reduces to {"comprobando", "descargando"}.
  for (std::size_t i = antes; i < eventos.size(); ++i) {
    // The ticker may sample the run before its first phase has a word.
    const std::string fase = Json::parse(eventos[i].second)["fase"];
    if (!fase.empty() && (fases.empty() || fases.back() != fase)) fases.push_back(fase);
  }
  const std::vector<std::vector<std::string>> posibles = {
      {}, {"comprobando"}, {"descargando"}, {"comprobando", "descargando"}};
  EXPECT_NE(std::find(posibles.begin(), posibles.end(), fases), posibles.end()) << testing::PrintToString(fases);
  // With everything intact a second repair fetches nothing.
  EXPECT_EQ(l.llamar("reparar_juego", R"({"id":"uno"})"), resuelta("0"));

  // Uninstall removes the whole game folder; again, and for a game never
  // installed, there is nothing to do.
  prueba::escribir(l.raiz() / "uno" / "v2.parcial" / "x.part", "resto");
  EXPECT_EQ(l.llamar("desinstalar_juego", R"({"id":"uno"})"), resuelta("null"));
  EXPECT_FALSE(fs::exists(l.raiz() / "uno"));
  // Only the game folder is removed; the games root stays.
  EXPECT_TRUE(fs::exists(l.raiz()));
  EXPECT_EQ(l.llamar("desinstalar_juego", R"({"id":"uno"})"), resuelta("null"));
  EXPECT_EQ(l.llamar("desinstalar_juego", R"({"id":"nunca"})"), resuelta("null"));
  EXPECT_FALSE(fs::exists(l.raiz() / "nunca"));
  // After uninstall the state reports nothing installed.
  EXPECT_EQ(l.llamar("estado_juego", R"({"id":"uno"})").texto.substr(0, 30), R"({"instalado":null,"contenido":)");
}

// Each of these ids is answered as an unknown game by both commands, without creating the root,
// touching the folder outside it, opening anything or making a request.
TEST(InstalarRepararDesinstalar, IdsFueraDeLaReglaNoTocanNada) {
  Lanzador l;
  AbridorFalso abridor(l.temporal());
  const fs::path fuera = l.temporal() / "fuera";
  prueba::escribir(fuera / "dato", "no se toca");
  const std::vector<std::string> ids = {"..", fuera.string(), "Abc", "a", "uno/..", "uno dos", ""};
  for (const std::string& id : ids) {
    SCOPED_TRACE("«" + id + "»");
    const std::string argumentos = Json{{"id", id}}.dump();
    for (const char* orden : {"desinstalar_juego", "abrir_carpeta"}) {
      SCOPED_TRACE(orden);
      EXPECT_EQ(l.llamar(orden, argumentos), rechazada("no hay ningún juego «" + id + "»"));
    }
  }
  EXPECT_FALSE(fs::exists(l.raiz()));
  EXPECT_EQ(prueba::leer(fuera / "dato"), "no se toca");
  EXPECT_EQ(abridor.cuantos(), 0u);
  EXPECT_TRUE(l.servidor().solicitudes().empty());
}

TEST(InstalarRepararDesinstalar, UnBorradoQueFallaLoDiceConLaCarpetaYLaCausa) {
  Lanzador l;
  // Running as root changes which error the system gives and whether a read-only folder stops the
  // delete at all.
  const bool root = ::geteuid() == 0;
  struct Caso {
    std::string nombre;
    fs::path raiz;
    std::string id;
    std::string causa;
    bool tambien_como_root;
  };
  // /proc never lets its entries be removed, whoever asks: root passes the
  // permission check and meets the file system's refusal, anyone else is
  // stopped by the folder's mode first. A read-only version folder stops
  // everyone but root.
  const std::string no_permitido = std::make_error_code(std::errc::operation_not_permitted).message();
  const std::string denegado = std::make_error_code(std::errc::permission_denied).message();
  const std::vector<Caso> casos = {
      {"una carpeta del sistema", "/proc/self", "fd", root ? no_permitido : denegado, true},
      {"una versión de solo lectura", l.raiz(), "uno", denegado, false},
  };
  const fs::path version = l.raiz() / "uno" / "v1";
  prueba::escribir(version / "juego.bin", "ejecutable");
  prueba::escribir(l.raiz() / "uno" / "instalado.json", "{}");
  // The version folder loses write permission, so a non-root user cannot remove juego.bin inside
  // it.
  fs::permissions(version, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // Root would delete the read-only folder anyway, so that case is skipped and reported as
    // skipped.
    if (root && !caso.tambien_como_root) {
      std::cout << "[ SALTADO  ] " << caso.nombre << ": root removes it all the same\n";
      continue;
    }
    ::setenv("TOVIRA_RAIZ", caso.raiz.c_str(), 1);
    const Contestacion c = l.llamar("desinstalar_juego", Json{{"id", caso.id}}.dump());
    EXPECT_EQ(c, rechazada("no se puede borrar " + (caso.raiz / caso.id).string() + ": " + caso.causa +
                           " (¿está el juego abierto?)"));
    EXPECT_EQ(c.libres_al_responder, 1);
  }
  ::setenv("TOVIRA_RAIZ", l.raiz().c_str(), 1);
  if (!root) {
    EXPECT_EQ(prueba::leer(version / "juego.bin"), "ejecutable");
  }
  // Write permission comes back so the folder can be deleted now and by the test's clean-up.
  fs::permissions(version, fs::perms::owner_all, fs::perm_options::replace);
  // Once the game folder can go, it goes.
  EXPECT_EQ(l.llamar("desinstalar_juego", R"({"id":"uno"})"), resuelta("null"));
  EXPECT_FALSE(fs::exists(l.raiz() / "uno"));
}

// ---- a game the launcher started still runs ----

// Every entry under `carpeta` by its relative path, with a file's content.
std::map<std::string, std::string> contenido_de(const fs::path& carpeta) {
  std::map<std::string, std::string> todo;
  for (const auto& e : fs::recursive_directory_iterator(carpeta)) {
    todo[fs::relative(e.path(), carpeta).string()] = e.is_regular_file() ? prueba::leer(e.path()) : "<carpeta>";
  }
  return todo;
}

// Game "uno" has build 4 installed, with a damaged data file, and build 5
// published. Started, the game runs until the test ends it (or its folder
// goes away); the test waits until no program uses the games root.
class JuegoAbierto : public ::testing::Test {
 protected:
  // Build 4 is installed with datos.pak damaged ("dañado" instead of "datos"), so a repair has
  // exactly one file to fetch.
  JuegoAbierto() {
    l_.poner_catalogo({prueba::juego_publicado("uno")});
    const Indice v4 =
        Lanzador::indice("uno", 4, {l_.fichero("bin/juego.sh", guion_), datos4_});
    version_ = l_.instalar_en_disco(v4, {guion_, "dañado"});
    prueba::hacer_ejecutable(version_ / "bin/juego.sh");
    l_.publicar(Lanzador::indice("uno", 5, {l_.fichero("bin/juego.sh", guion_), datos5_}));
  }
  // Ending the game here keeps a failing test from leaving it running in the next one.
  ~JuegoAbierto() override { terminar(); }

  void jugar() {
    // The marker is removed first so the wait sees this start and not an earlier one.
    fs::remove(empezado_);
    ASSERT_EQ(l_.llamar("jugar", R"({"id":"uno"})"), resuelta("null"));
    ASSERT_TRUE(prueba::esperar_hasta([&] { return fs::exists(empezado_); }));
  }
  void terminar() {
    // The game's loop stops once fin_ exists; the test then waits until nothing uses the games
    // root and removes fin_ for the next start.
    prueba::escribir(fin_, "");
    EXPECT_TRUE(prueba::esperar_hasta([&] { return !plataforma::carpeta_en_uso(l_.raiz()); }));
    fs::remove(fin_);
  }
  std::string no_se_puede(const std::string& verbo, const fs::path& que) const {
    return "no se puede " + verbo + " " + que.string() + ": " + ocupado_ + " (¿está el juego abierto?)";
  }

  Lanzador l_;
  const fs::path empezado_ = l_.temporal() / "empezado";
  const fs::path fin_ = l_.temporal() / "fin";
  // The loop touches empezado_ to signal it has started, then polls every 10 ms until fin_ appears
  // or the temporary folder is gone.
  const std::string bucle_ = ": > '" + empezado_.string() + "'\nwhile [ -d '" + l_.temporal().string() +
                             "' ] && [ ! -e '" + fin_.string() + "' ]; do sleep 0.01; done\n";
  const std::string guion_ = "#!/bin/sh\n" + bucle_;
  const Fichero datos4_ = l_.fichero("datos.pak", "datos");
  const Fichero datos5_ = l_.fichero("datos.pak", "datos 5");
  fs::path version_;
  // The system's text for a busy device or resource, which refusals carry while the game runs.
  const std::string ocupado_ = std::make_error_code(std::errc::device_or_resource_busy).message();
};

// However the game came to run, the system is asked, so the launcher that
// repairs or uninstalls need not be the one that started it.
TEST_F(JuegoAbierto, RepararYDesinstalarNoTocanNadaMientrasElJuegoCorraComoHayaArrancado) {
  const fs::path juego = l_.raiz() / "uno";
  const fs::path padre = l_.temporal() / "padre";
  struct Caso {
    std::string nombre;
    std::function<void()> arrancar;
  };
  const std::vector<Caso> casos = {
      {"arrancado por jugar", [&] { jugar(); }},
      {"el hijo de un guion de arranque que ya ha terminado",
       [&] {
         // Start scripts often start the real game in the background and end.
         prueba::escribir(version_ / "bin/juego.sh",
                          "#!/bin/sh\necho $$ > '" + padre.string() + "'\n(\n" + bucle_ + ") &\nexit 0\n");
         jugar();
         const pid_t pid = std::stoi(prueba::leer(padre));
         // The wait ends once the script's pid no longer exists, so only the orphaned child still
         // holds the folder.
         ASSERT_TRUE(prueba::esperar_hasta([&] { return ::kill(pid, 0) != 0; }));
         // The normal script is put back so the later cases and repairs see it.
         prueba::escribir(version_ / "bin/juego.sh", guion_);
       }},
      {"arrancado por un lanzador que ya no está (cerrado, matado o abierto de nuevo)",
       [&] {
         fs::remove(empezado_);
         // A separate program, given the script and the version folder, starts the game and exits
         // with 0, so no launcher the test knows about is its parent.
         const std::string orden = "'" LANZADOR_QUE_SALE "' '" + (version_ / "bin/juego.sh").string() + "' '" +
                                   version_.string() + "'";
         ASSERT_EQ(std::system(orden.c_str()), 0);
         ASSERT_TRUE(prueba::esperar_hasta([&] { return fs::exists(empezado_); }));
       }},
  };
  // Each refused command must leave the tree exactly as this snapshot.
  const auto antes = contenido_de(l_.raiz());
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    caso.arrancar();
    for (const auto& [orden, texto] : {std::pair{"reparar_juego", no_se_puede("quitar", version_)},
                                       std::pair{"desinstalar_juego", no_se_puede("borrar", juego)}}) {
      SCOPED_TRACE(orden);
      const Contestacion c = l_.llamar(orden, R"({"id":"uno"})");
      EXPECT_EQ(c, rechazada(texto));
      // Each refusal must also come with libres_al_responder at 1.
      EXPECT_EQ(c.libres_al_responder, 1);
      EXPECT_EQ(contenido_de(l_.raiz()), antes);
    }
    terminar();
  }
  // The refused repairs fetched no object.
  for (const auto& s : l_.servidor().solicitudes()) EXPECT_FALSE(s.ruta.starts_with(prueba::prefijo_objetos)) << s.ruta;

  // Once the game has ended: repaired, then uninstalled.
  EXPECT_EQ(l_.llamar("reparar_juego", R"({"id":"uno"})"), resuelta("1"));
  EXPECT_EQ(prueba::leer(version_ / "datos.pak"), "datos");
  EXPECT_EQ(l_.llamar("desinstalar_juego", R"({"id":"uno"})"), resuelta("null"));
  EXPECT_FALSE(fs::exists(juego));
}

// The new version is built beside the one that runs: the update is not
// refused, and it is recorded; what becomes of the old folder is the
// engine's clean-up.
TEST_F(JuegoAbierto, UnaActualizacionTerminaMientrasElJuegoCorreDeLaVersionVieja) {
  // The game keeps running from v4 while the install builds v5 beside it.
  jugar();
  EXPECT_EQ(l_.llamar("instalar_juego", R"({"id":"uno"})"), resuelta("5"));
  const auto instalado = leer_instalado(l_.raiz(), "uno");
  ASSERT_TRUE(instalado);
  // The record now points at v5 even though v4 is still in use.
  EXPECT_EQ(instalado->carpeta, "v5");
  EXPECT_EQ(prueba::leer(l_.raiz() / "uno" / "v5" / "datos.pak"), "datos 5");
  // The old version still runs: uninstall waits for it.
  EXPECT_EQ(l_.llamar("desinstalar_juego", R"({"id":"uno"})"),
            rechazada(no_se_puede("borrar", l_.raiz() / "uno")));
  terminar();
  EXPECT_EQ(l_.llamar("desinstalar_juego", R"({"id":"uno"})"), resuelta("null"));
}

// While a repair works on the game folder no game starts from it; an install
// builds beside it, so the game starts meanwhile.
TEST_F(JuegoAbierto, MientrasUnaReparacionTrabajaElJuegoNoArrancaYMientrasUnaInstalacionSi) {
  struct Caso {
    std::string orden;
    std::string objeto;
    Contestacion al_jugar;
    Contestacion al_terminar;
  };
  // A repair makes the game's executable unopenable (the busy text) and starts nothing; an install
  // lets the game start and still finishes with 5.
  const std::vector<Caso> casos = {
      {"reparar_juego", prueba::direccion_de_objeto(datos4_.sha256),
       rechazada("no se puede abrir " + (version_ / "bin/juego.sh").string() + ": " + ocupado_), resuelta("1")},
      {"instalar_juego", prueba::direccion_de_objeto(datos5_.sha256), resuelta("null"), resuelta("5")},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.orden);
    // The gate holds back the answer for that object until abrir(orden), keeping the command in
    // the middle of its work.
    l_.servidor().encolar(caso.objeto, {.compuerta = caso.orden});
    const auto trabajo = l_.lanzar(caso.orden, R"({"id":"uno"})");
    // Once the gated object has been requested, the command is surely working when jugar is
    // called.
    ASSERT_TRUE(l_.servidor().esperar_solicitudes(caso.objeto, 1));
    fs::remove(empezado_);
    const Contestacion jugado = l_.llamar("jugar", R"({"id":"uno"})");
    EXPECT_EQ(jugado, caso.al_jugar);
    // A refused start must leave nothing running in the root and the main window not minimised.
    if (jugado.desenlace == plataforma::Desenlace::rechazada) {
      EXPECT_EQ(plataforma::carpeta_en_uso(l_.raiz()), std::nullopt);
      EXPECT_EQ(l_.aplicacion().principal->minimizada.load(), 0);
    } else {
      EXPECT_TRUE(prueba::esperar_hasta([&] { return fs::exists(empezado_); }));
    }
    // Opening the gate lets the command finish, then terminar ends any game started meanwhile.
    l_.servidor().abrir(caso.orden);
    EXPECT_EQ(trabajo->esperar(), caso.al_terminar);
    terminar();
  }
}

// ---- jugar ----

class Jugar : public ::testing::Test {
 protected:
  Jugar() {
    l_.poner_catalogo({prueba::juego_publicado("uno", argumentos_)});
    indice_ = Lanzador::indice("uno", 4, {l_.fichero("bin/juego.sh", guion_), l_.fichero("datos.pak", "datos")});
  }

  fs::path instalar(const Indice& indice) {
    const fs::path version = l_.instalar_en_disco(indice, {guion_, "datos"});
    prueba::hacer_ejecutable(version / "bin/juego.sh");
    return version;
  }

  // Spaces, a command substitution, an empty string and shell metacharacters must each reach the
  // game as one unchanged argument; "hecho" appearing would mean a shell interpreted them.
  const std::vector<std::string> argumentos_ = {"--modo", "con espacio", "$(touch hecho)", "", "ñ;|&"};
  Lanzador l_;
  const fs::path salida_ = l_.temporal() / "salida.txt";
  // The game writes its working folder, its blocked and ignored signals,
  // whether it holds descriptor 42, and its arguments, one a line. Only
  // built-ins read the shell's status: the shell blocks every signal while
  // it forks, so a child (grep) reading it would see that passing mask.
  const std::string guion_ = prueba::guion_que_escribe(
      salida_, R"(pwd -P; while IFS= read -r l; do case "$l" in SigBlk:*|SigIgn:*) printf '%s\n' "$l";; esac; )"
               R"(done < /proc/$$/status; )"
               R"(if [ -e /proc/$$/fd/42 ]; then echo 'fd 42 abierto'; else echo 'fd 42 cerrado'; fi; )"
               R"(for a in "$@"; do printf '%s\n' "$a"; done)");

  // What the game wrote, with the C library's own two signals (32 and 33,
  // which it leaves ignored in every child it starts) taken out.
  std::string salida() const {
    // After the "SigIgn:" marker come 16 hex digits; the mask 0x180000000 clears bits 31 and 32,
    // which stand for signals 32 and 33, then the value is written back in the same 16-digit form.
    std::string texto = prueba::leer(salida_);
    const std::string marca = "SigIgn:\t";
    // The length check makes sure 16 digits follow the marker before they are parsed.
    if (auto i = texto.find(marca); i != std::string::npos && texto.size() >= i + marca.size() + 16) {
      const std::uint64_t mascara = std::stoull(texto.substr(i + marca.size(), 16), nullptr, 16) & ~0x180000000ULL;
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(mascara));
      texto.replace(i + marca.size(), 16, hex);
    }
    return texto;
  }

  // What the game writes when started in `carpeta` with the catalogue's arguments.
  std::string salida_esperada(const fs::path& carpeta) const {
    // pwd -P prints the path with links resolved, hence canonical; no blocked or ignored signals
    // and a closed fd 42 mean the launcher's own state did not carry over.
    std::string esperado =
        fs::canonical(carpeta).string() + "\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nfd 42 cerrado\n";
    for (const std::string& a : argumentos_) esperado += a + "\n";
    return esperado;
  }
  Indice indice_;
};

TEST_F(Jugar, ArrancaElEjecutableInstaladoEnSuCarpetaConLosArgumentosDelCatalogo) {
  const fs::path version = instalar(indice_);
  // The published build has moved on; the installed one is what starts.
  l_.publicar(Lanzador::indice("uno", 9, {l_.fichero("otro.sh", "x")}), {.minimo = 9});

  // What the launcher holds is not the game's: a descriptor without
  // close-on-exec, a blocked signal, an ignored SIGPIPE.
  int tubo[2];
  // The pipe's write end is copied to descriptor 42, which dup2 leaves without close-on-exec.
  ASSERT_EQ(::pipe(tubo), 0);
  ASSERT_EQ(::dup2(tubo[1], 42), 42);
  sigset_t usr1, antes;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &antes), 0);
  auto sigpipe = ::signal(SIGPIPE, SIG_IGN);

  const Contestacion c = l_.llamar("jugar", R"({"id":"uno"})");
  ::signal(SIGPIPE, sigpipe);
  ::pthread_sigmask(SIG_SETMASK, &antes, nullptr);
  for (int fd : {tubo[0], tubo[1], 42}) ::close(fd);
  EXPECT_EQ(c, resuelta("null"));
  ASSERT_TRUE(prueba::esperar_hasta([&] { return fs::exists(salida_); }));
  EXPECT_EQ(salida(), salida_esperada(version));
  // The game runs from the version folder, so a shell running "$(touch hecho)" would have created
  // this file.
  EXPECT_FALSE(fs::exists(version / "hecho"));  // no shell ran the arguments
  // A successful start minimises the main window once.
  EXPECT_EQ(l_.aplicacion().principal->minimizada.load(), 1);
  // Only the catalogue was fetched, no version document.
  EXPECT_EQ(l_.servidor().solicitudes().size(), 1u);
  EXPECT_EQ(l_.servidor().solicitudes(prueba::ruta_catalogo).size(), 1u);
}

// Every case is refused as not installed, with no request, no game output and no minimised window.
TEST_F(Jugar, SinJuegoInstaladoNoPideNadaNiArrancaNada) {
  struct Caso {
    std::string nombre;
    std::function<void()> preparar;
    std::string id = "uno";
  };
  const std::vector<Caso> casos = {
      {"sin instalado.json", [] {}},
      {"registro roto", [&] { prueba::escribir(l_.raiz() / "uno" / "instalado.json", "{\"codigo\":"); }},
      {"sin ejecutable", [&] { fs::remove(instalar(indice_) / "bin/juego.sh"); }},
      {"id que sale de la raíz", [&] { instalar(indice_); }, "../juegos/uno"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // Each case starts from an empty games root.
    fs::remove_all(l_.raiz());
    caso.preparar();
    EXPECT_EQ(l_.llamar("jugar", Json{{"id", caso.id}}.dump()), rechazada("el juego no está instalado"));
  }
  EXPECT_TRUE(l_.servidor().solicitudes().empty());
  EXPECT_FALSE(fs::exists(salida_));
  EXPECT_EQ(l_.aplicacion().principal->minimizada.load(), 0);
}

TEST_F(Jugar, FallosTrasElRegistroInstalado) {
  const fs::path version = instalar(indice_);
  // With the execute bit gone, the start fails with the system's open error for the script.
  fs::permissions(version / "bin/juego.sh", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EXPECT_EQ(l_.llamar("jugar", R"({"id":"uno"})"),
            rechazada("no se puede abrir " + (version / "bin/juego.sh").string() + ": Permission denied"));

  // Installed on disk but gone from the catalogue.
  instalar(Lanzador::indice("otro", 4, {l_.fichero("bin/juego.sh", guion_), l_.fichero("datos.pak", "datos")}));
  // An install on disk whose id the catalogue lacks is rejected as an unknown game.
  EXPECT_EQ(l_.llamar("jugar", R"({"id":"otro"})"), rechazada("no hay ningún juego «otro»"));
  EXPECT_FALSE(fs::exists(salida_));
  EXPECT_EQ(l_.aplicacion().principal->minimizada.load(), 0);

  // Without a main window it still starts and answers null.
  l_.aplicacion().principal = nullptr;
  prueba::hacer_ejecutable(version / "bin/juego.sh");
  EXPECT_EQ(l_.llamar("jugar", R"({"id":"uno"})"), resuelta("null"));
  EXPECT_TRUE(prueba::esperar_hasta([&] { return fs::exists(salida_); }));
}

TEST_F(Jugar, ConUnaRaizRelativaArrancaElMismoEjecutable) {
  const fs::path version = instalar(indice_);
  const fs::path antes = fs::current_path();
  // The relative root "juegos" is resolved against the current folder, so the test moves into the
  // temporary folder for the call only.
  fs::current_path(l_.temporal());
  ::setenv("TOVIRA_RAIZ", "juegos", 1);
  const Contestacion c = l_.llamar("jugar", R"({"id":"uno"})");
  // The working folder is restored before any assertion can return early.
  fs::current_path(antes);
  EXPECT_EQ(c, resuelta("null"));
  ASSERT_TRUE(prueba::esperar_hasta([&] { return fs::exists(salida_); }));
  // The game must start in the same canonical version folder as with the absolute root.
  EXPECT_EQ(salida(), salida_esperada(version));
}

// Being installed is not enough without a catalogue: with the server off and none kept, jugar
// rejects with the connection text.
TEST(JugarSinRed, ConElJuegoInstaladoYSinCatalogoRechazaConSuTexto) {
  Lanzador l;
  l.apagar_servidor();
  const Indice i = Lanzador::indice("uno", 1, {Fichero{.ruta = "j.sh", .bytes = 1, .sha256 = std::string(64, 'a')}});
  l.instalar_en_disco(i, {"x"});
  const Contestacion c = l.llamar("jugar", R"({"id":"uno"})");
  EXPECT_EQ(c.desenlace, plataforma::Desenlace::rechazada);
  EXPECT_TRUE(c.texto.starts_with("sin conexión con 127.0.0.1: ")) << c.texto;
}

// ---- abrir_web and abrir_carpeta ----

TEST(AbrirWeb, SoloPaginasHttpsEnSuFormaNormalizada) {
  Lanzador l;
  AbridorFalso abridor(l.temporal());
  struct Caso {
    std::string url;
    Contestacion esperada;
    std::string abierta;  // "" when nothing is opened
  };
  // Only https opens; the scheme and host are lowercased, a missing path becomes "/", a leading
  // space is dropped, and a space or non-ASCII character is percent-encoded ("«" as %C2%AB);
  // "--help" stays a path.
  const std::vector<Caso> casos = {
      {"http://example.com/", rechazada("solo se abren páginas https"), ""},
      {"javascript:alert(1)", rechazada("solo se abren páginas https"), ""},
      {"file:///etc/passwd", rechazada("solo se abren páginas https"), ""},
      {"no es una dirección", rechazada(url::Url::analizar("no es una dirección").error()), ""},
      {"", rechazada(url::Url::analizar("").error()), ""},
      {"HTTPS://EXAMPLE.COM", resuelta("null"), "https://example.com/"},
      {" https://ejemplo.es/a b?q=«x»#f", resuelta("null"), "https://ejemplo.es/a%20b?q=%C2%ABx%C2%BB#f"},
      {"https://example.com/--help", resuelta("null"), "https://example.com/--help"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.url);
    // The fake opener's record is cleared so each case sees only its own opening.
    abridor.olvidar();
    EXPECT_EQ(l.llamar("abrir_web", Json{{"url", caso.url}}.dump()), caso.esperada);
    if (!caso.abierta.empty()) {
      EXPECT_EQ(abridor.abiertos(1), std::vector<std::string>{"1\n" + caso.abierta});
    }
  }
  abridor.olvidar();
  EXPECT_TRUE(l.servidor().solicitudes().empty());
}

TEST(AbrirWeb, SinAbridorEnElSistemaRechazaConElTextoDelSistema) {
  Lanzador l;
  prueba::CarpetaTemporal vacia;
  const char* antes = ::getenv("PATH");
  // A missing PATH is saved as "" so it can be put back.
  const std::string guardado = antes != nullptr ? antes : "";
  ::setenv("PATH", vacia.ruta().c_str(), 1);
  const Contestacion c = l.llamar("abrir_web", R"({"url":"https://example.com/"})");
  ::setenv("PATH", guardado.c_str(), 1);
  // With PATH pointing at an empty folder no opener is found, and the system's text for a missing
  // file is the whole rejection.
  EXPECT_EQ(c, rechazada("No such file or directory"));
}

TEST(AbrirCarpeta, CreaYAbreLaCarpetaDeLaVersionOLaDelJuego) {
  Lanzador l;
  AbridorFalso abridor(l.temporal());
  // Never installed: the games root and the game folder are created.
  EXPECT_EQ(l.llamar("abrir_carpeta", R"({"id":"uno"})"), resuelta("null"));
  EXPECT_TRUE(fs::is_directory(l.raiz() / "uno"));
  EXPECT_EQ(abridor.abiertos(1), std::vector<std::string>{"1\n" + (l.raiz() / "uno").string()});

  // Installed: its version folder.
  abridor.olvidar();
  const Indice i = Lanzador::indice("dos", 6, {Fichero{.ruta = "j.sh", .bytes = 1, .sha256 = std::string(64, 'a')}});
  const fs::path version = l.instalar_en_disco(i, {"x"});
  EXPECT_EQ(l.llamar("abrir_carpeta", R"({"id":"dos"})"), resuelta("null"));
  EXPECT_EQ(abridor.abiertos(1), std::vector<std::string>{"1\n" + version.string()});

  // A folder that cannot be made: the system's text alone.
  abridor.olvidar();
  // A plain file where the game folder should be makes the folder impossible to create, so nothing
  // is opened.
  prueba::escribir(l.raiz() / "tres", "un fichero, no una carpeta");
  const Contestacion c = l.llamar("abrir_carpeta", R"({"id":"tres"})");
  EXPECT_EQ(c, rechazada(std::make_error_code(std::errc::not_a_directory).message()));
  EXPECT_EQ(abridor.cuantos(), 0u);
  EXPECT_TRUE(l.servidor().solicitudes().empty());
}

}  // namespace
}  // namespace tovira
