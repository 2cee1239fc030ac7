// estado_juego, instalar_juego, reparar_juego and desinstalar_juego, and the
// guard that keeps a running game's folders as they are.
#include "lanzador/ordenes.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "comun/en_uso_prueba.h"
#include "instalar/instalado.h"
#include "instalar/orden_de_disco.h"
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

Json json_de(const Contestacion& c) {
  EXPECT_EQ(c.desenlace, plataforma::Desenlace::resuelta) << c.texto;
  return Json::parse(c.texto, nullptr, false);
}

// ---- estado_juego ----

class EstadoJuego : public ::testing::Test {
 protected:
  EstadoJuego() { l_.poner_catalogo({prueba::juego_publicado("uno")}); }

  Json estado() { return json_de(l_.llamar("estado_juego", R"({"id":"uno"})")); }

  // Build `codigo` of "uno" with files of these contents (the first one is
  // the executable), objects in the store.
  Indice build(std::uint64_t codigo, const std::vector<std::string>& contenidos, std::string contenido = "") {
    std::vector<Fichero> ficheros;
    for (std::size_t i = 0; i < contenidos.size(); ++i) {
      ficheros.push_back(l_.fichero("f" + std::to_string(i) + ".bin", contenidos[i]));
    }
    return Lanzador::indice("uno", codigo, std::move(ficheros), std::move(contenido));
  }

  Lanzador l_;
};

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
    fs::remove_all(l_.raiz());
    if (caso.instalado) {
      std::vector<std::string> contenidos(caso.instalado->ficheros.size(), "x");
      l_.instalar_en_disco(*caso.instalado, contenidos);
    }
    l_.publicar(caso.publicado, {.minimo = caso.minimo});
    const std::string ruta_indice = prueba::ruta_indice("uno", caso.publicado.codigo);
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
  EXPECT_EQ(estado()["actualizar"], true);  // the catalogue is kept from here on

  const std::string sin_version =
      R"({"instalado":3,"contenido":"","publicado":null,"minimo":null,"contenido_publicado":null,"notas":"",)"
      R"("bytes":0,"actualizar":false,"obligatoria":false,"carpeta":")" +
      (l_.raiz() / "uno").string() + R"(","error":)";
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
  const std::string grande(300000, 'g');
  const fs::path jugado = l.temporal() / "jugado";
  const std::string guion = prueba::guion_que_escribe(jugado, "echo jugado");
  const Indice v3 = Lanzador::indice("uno", 3,
                                     {l.fichero("juego.sh", guion), l.fichero("datos/a.pak", grande),
                                      l.fichero("datos/b.pak", grande), l.fichero("léeme.txt", "hola")});
  l.publicar(v3);
  const fs::path version = l.raiz() / "uno" / "v3";

  const Contestacion instalado = l.llamar("instalar_juego", R"({"id":"uno"})");
  EXPECT_EQ(instalado, resuelta("3"));
  for (const char* ruta : {"datos/a.pak", "datos/b.pak"}) EXPECT_EQ(prueba::leer(version / ruta), grande);
  EXPECT_EQ(prueba::leer(version / "léeme.txt"), "hola");
  // What the install put on disk starts as it is.
  EXPECT_EQ(l.llamar("jugar", R"({"id":"uno"})"), resuelta("null"));
  ASSERT_TRUE(prueba::esperar_hasta([&] { return fs::exists(jugado); }));
  EXPECT_EQ(prueba::leer(jugado), "jugado\n");
  // A game that runs keeps its folder from the repair and the uninstall below.
  ASSERT_TRUE(prueba::esperar_hasta([&] { return !plataforma::carpeta_en_uso(l.raiz()); }));

  // Every report is a compact "progreso" payload with its seven keys in
  // order; the closing one ("terminando") came before the answer.
  auto eventos = l.emisor().eventos();
  ASSERT_FALSE(eventos.empty());
  EXPECT_EQ(instalado.eventos_al_responder, eventos.size());
  const std::vector<std::string> claves = {"juego",     "fase",     "hecho",         "total",
                                           "velocidad", "ficheros", "ficheros_total"};
  for (const auto& [nombre, carga] : eventos) {
    SCOPED_TRACE(carga);
    EXPECT_EQ(nombre, "progreso");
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
  EXPECT_EQ(l.llamar("reparar_juego", R"({"id":"uno"})"), resuelta("2"));
  for (const char* ruta : {"datos/a.pak", "datos/b.pak"}) EXPECT_EQ(prueba::leer(version / ruta), grande);
  // Its reports are the ticker's only (no closing one, so a quick repair
  // may show none): checking, then downloading, never back.
  eventos = l.emisor().eventos();
  std::vector<std::string> fases;
  for (std::size_t i = antes; i < eventos.size(); ++i) {
    // The ticker may sample the run before its first phase has a word.
    const std::string fase = Json::parse(eventos[i].second)["fase"];
    if (!fase.empty() && (fases.empty() || fases.back() != fase)) fases.push_back(fase);
  }
  const std::vector<std::vector<std::string>> posibles = {
      {}, {"comprobando"}, {"descargando"}, {"comprobando", "descargando"}};
  EXPECT_NE(std::find(posibles.begin(), posibles.end(), fases), posibles.end()) << testing::PrintToString(fases);
  EXPECT_EQ(l.llamar("reparar_juego", R"({"id":"uno"})"), resuelta("0"));

  // Uninstall removes the whole game folder; again, and for a game never
  // installed, there is nothing to do.
  prueba::escribir(l.raiz() / "uno" / "v2.parcial" / "x.part", "resto");
  EXPECT_EQ(l.llamar("desinstalar_juego", R"({"id":"uno"})"), resuelta("null"));
  EXPECT_FALSE(fs::exists(l.raiz() / "uno"));
  EXPECT_TRUE(fs::exists(l.raiz()));
  EXPECT_EQ(l.llamar("desinstalar_juego", R"({"id":"uno"})"), resuelta("null"));
  EXPECT_EQ(l.llamar("desinstalar_juego", R"({"id":"nunca"})"), resuelta("null"));
  EXPECT_FALSE(fs::exists(l.raiz() / "nunca"));
  EXPECT_EQ(l.llamar("estado_juego", R"({"id":"uno"})").texto.substr(0, 30), R"({"instalado":null,"contenido":)");
}

// A power cut in the middle of an uninstall leaves a half-removed build: the
// record that names it is removed first, and that removal is on the disk
// (the game folder flushed) before any file of the build goes. So does the
// root's entry once the folder has gone.
TEST(InstalarRepararDesinstalar, DesinstalarAsientaElRegistroQuitadoAntesQueLaVersion) {
  Lanzador l;
  prueba::escribir(l.raiz() / "uno" / "instalado.json", "{}");
  prueba::escribir(l.raiz() / "uno" / "v1" / "juego.exe", "programa");
  prueba::escribir(l.raiz() / "uno" / "v1" / "datos" / "a.pak", "datos");
  const auto juego = prueba::disco::identidad((l.raiz() / "uno").string());
  const auto raiz = prueba::disco::identidad(l.raiz().string());
  prueba::disco::recoger();
  prueba::disco::grabar = true;
  EXPECT_EQ(l.llamar("desinstalar_juego", R"({"id":"uno"})"), resuelta("null"));
  prueba::disco::grabar = false;
  const auto pasos = prueba::disco::recoger();
  using Que = prueba::disco::Paso::Que;
  const auto es = [&](const prueba::disco::Paso& p, Que que, std::pair<dev_t, ino_t> de, const char* nombre) {
    return p.que == que && p.dispositivo == de.first && p.nodo == de.second && p.nombre == nombre;
  };
  std::size_t registro = pasos.size(), asentado = pasos.size(), primero_de_la_version = pasos.size();
  std::size_t raiz_asentada = 0;
  for (std::size_t i = 0; i < pasos.size(); ++i) {
    if (es(pasos[i], Que::borrar, juego, "instalado.json") && registro == pasos.size()) registro = i;
    else if (es(pasos[i], Que::asentar, juego, "") && asentado == pasos.size()) asentado = i;
    else if (pasos[i].que == Que::borrar && primero_de_la_version == pasos.size()) primero_de_la_version = i;
    if (es(pasos[i], Que::asentar, raiz, "")) raiz_asentada = i;
  }
  ASSERT_LT(registro, pasos.size()) << "the record was not removed on its own";
  EXPECT_LT(registro, asentado);
  EXPECT_LT(asentado, primero_de_la_version) << "a file of the build went before the record's removal was flushed";
  EXPECT_GT(raiz_asentada, primero_de_la_version) << "the games root was not flushed after the folder went";
  EXPECT_FALSE(fs::exists(l.raiz() / "uno"));
}

// Uninstall removes a game folder whatever its depth: a tree deeper than the
// descriptors the process may hold goes whole, and nothing outside it.
TEST(InstalarRepararDesinstalar, DesinstalarQuitaUnArbolMasHondoQueLosDescriptores) {
  Lanzador l;
  prueba::escribir(l.raiz() / "uno" / "v1" / "juego.exe", "programa");
  prueba::escribir(l.raiz() / "fuera.txt", "del jugador");
  {
    int actual = ::open((l.raiz() / "uno" / "v1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(actual, 0);
    for (int nivel = 0; nivel < 300; ++nivel) {
      ASSERT_EQ(::mkdirat(actual, "d", 0755), 0);
      const int dentro = ::openat(actual, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(actual);
      ASSERT_GE(dentro, 0);
      actual = dentro;
    }
    ::close(actual);
  }
  rlimit antes{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &antes), 0);
  rlimit pocos = antes;
  pocos.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &pocos), 0);
  const auto respuesta = l.llamar("desinstalar_juego", R"({"id":"uno"})");
  ::setrlimit(RLIMIT_NOFILE, &antes);
  EXPECT_EQ(respuesta, resuelta("null"));
  EXPECT_FALSE(fs::exists(l.raiz() / "uno"));
  EXPECT_EQ(prueba::leer(l.raiz() / "fuera.txt"), "del jugador");
}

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
  // stopped by the folder's mode first. The folder is one that no other
  // program opens: the guard of a test running beside this one lists every
  // process's "fd" and would rightly find it in use. A read-only version
  // folder stops everyone but root.
  const std::string no_permitido = std::make_error_code(std::errc::operation_not_permitted).message();
  const std::string denegado = std::make_error_code(std::errc::permission_denied).message();
  const std::vector<Caso> casos = {
      {"una carpeta del sistema", "/proc/self", "attr", root ? no_permitido : denegado, true},
      {"una versión de solo lectura", l.raiz(), "uno", denegado, false},
  };
  const fs::path version = l.raiz() / "uno" / "v1";
  prueba::escribir(version / "juego.bin", "ejecutable");
  prueba::escribir(l.raiz() / "uno" / "instalado.json", "{}");
  fs::permissions(version, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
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
  fs::permissions(version, fs::perms::owner_all, fs::perm_options::replace);
  // Once the game folder can go, it goes.
  EXPECT_EQ(l.llamar("desinstalar_juego", R"({"id":"uno"})"), resuelta("null"));
  EXPECT_FALSE(fs::exists(l.raiz() / "uno"));
}

// ---- a game the launcher started still runs ----

// Every entry under `carpeta` by its relative path, with a file's content;
// the games' lock files in the games root (empty, made by the first command
// that holds a game) aside.
std::map<std::string, std::string> contenido_de(const fs::path& carpeta) {
  std::map<std::string, std::string> todo;
  for (const auto& e : fs::recursive_directory_iterator(carpeta)) {
    if (e.path().parent_path() == carpeta && e.path().filename().string().ends_with(".cerrojo")) continue;
    todo[fs::relative(e.path(), carpeta).string()] = e.is_regular_file() ? prueba::leer(e.path()) : "<carpeta>";
  }
  return todo;
}

// Game "uno" has build 4 installed, with a damaged data file, and build 5
// published. Started, the game runs until the test ends it (or its folder
// goes away); the test waits until no program uses the games root.
class JuegoAbierto : public ::testing::Test {
 protected:
  JuegoAbierto() {
    l_.poner_catalogo({prueba::juego_publicado("uno")});
    const Indice v4 =
        Lanzador::indice("uno", 4, {l_.fichero("bin/juego.sh", guion_), datos4_});
    version_ = l_.instalar_en_disco(v4, {guion_, "dañado"});
    prueba::hacer_ejecutable(version_ / "bin/juego.sh");
    l_.publicar(Lanzador::indice("uno", 5, {l_.fichero("bin/juego.sh", guion_), datos5_}));
  }
  ~JuegoAbierto() override { terminar(); }

  void jugar() {
    fs::remove(empezado_);
    ASSERT_EQ(l_.llamar("jugar", R"({"id":"uno"})"), resuelta("null"));
    ASSERT_TRUE(prueba::esperar_hasta([&] { return fs::exists(empezado_); }));
  }
  void terminar() {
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
  const std::string bucle_ = ": > '" + empezado_.string() + "'\nwhile [ -d '" + l_.temporal().string() +
                             "' ] && [ ! -e '" + fin_.string() + "' ]; do sleep 0.01; done\n";
  const std::string guion_ = "#!/bin/sh\n" + bucle_;
  const Fichero datos4_ = l_.fichero("datos.pak", "datos");
  const Fichero datos5_ = l_.fichero("datos.pak", "datos 5");
  fs::path version_;
  const std::string ocupado_ = std::make_error_code(std::errc::device_or_resource_busy).message();
};

// Another launcher process holds the game (a console install, another
// account's window; here the system's own flock program on the game's lock
// file, which holds it as the launcher does): none of the three commands
// that change a game touches it or fetches anything, each says who holds it
// at once, and the guard of this copy is free again after each answer.
TEST_F(JuegoAbierto, OtroLanzadorConElJuegoLoTieneParaSi) {
  if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "no flock program to hold the game";
  const fs::path soltar = l_.temporal() / "soltar";
  const std::string cuerpo = "while [ ! -e '" + soltar.string() + "' ]; do sleep 0.01; done";
  const std::string cerrojo = (l_.raiz() / ".uno.cerrojo").string();
  std::vector<std::string> argumentos = {"/usr/bin/flock", "-n", "-o", cerrojo, "/bin/sh", "-c", cuerpo};
  std::vector<char*> argv;
  for (std::string& a : argumentos) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t otro = 0;
  ASSERT_EQ(::posix_spawn(&otro, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(prueba::esperar_hasta([&] { return !tomar_juego(l_.raiz(), "uno", SiFalta::fallar).has_value(); }));

  const auto antes = contenido_de(l_.raiz());
  const std::size_t pedidas = l_.servidor().solicitudes().size();
  const std::string ocupado = "ya se está instalando algo (otro lanzador, proceso " + std::to_string(otro) + ")";
  for (const char* orden : {"instalar_juego", "reparar_juego", "desinstalar_juego"}) {
    SCOPED_TRACE(orden);
    const Contestacion c = l_.llamar(orden, R"({"id":"uno"})");
    EXPECT_EQ(c, rechazada(ocupado));
    EXPECT_EQ(c.libres_al_responder, 1);
    EXPECT_EQ(contenido_de(l_.raiz()), antes);
  }
  for (std::size_t i = pedidas; i < l_.servidor().solicitudes().size(); ++i) {
    EXPECT_FALSE(l_.servidor().solicitudes()[i].ruta.starts_with(prueba::prefijo_objetos));
  }

  prueba::escribir(soltar, "");
  int estado = 0;
  ASSERT_EQ(::waitpid(otro, &estado, 0), otro);
  // Free again: the repair mends the damaged file, the uninstall removes
  // the game.
  EXPECT_EQ(l_.llamar("reparar_juego", R"({"id":"uno"})"), resuelta("1"));
  EXPECT_EQ(l_.llamar("desinstalar_juego", R"({"id":"uno"})"), resuelta("null"));
  EXPECT_FALSE(fs::exists(l_.raiz() / "uno"));
}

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
         ASSERT_TRUE(prueba::esperar_hasta([&] { return ::kill(pid, 0) != 0; }));
         prueba::escribir(version_ / "bin/juego.sh", guion_);
       }},
      {"arrancado por un lanzador que ya no está (cerrado, matado o abierto de nuevo)",
       [&] {
         fs::remove(empezado_);
         const std::string orden = "'" LANZADOR_QUE_SALE "' '" + (version_ / "bin/juego.sh").string() + "' '" +
                                   version_.string() + "'";
         ASSERT_EQ(std::system(orden.c_str()), 0);
         ASSERT_TRUE(prueba::esperar_hasta([&] { return fs::exists(empezado_); }));
       }},
  };
  const auto antes = contenido_de(l_.raiz());
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    caso.arrancar();
    for (const auto& [orden, texto] : {std::pair{"reparar_juego", no_se_puede("quitar", version_)},
                                       std::pair{"desinstalar_juego", no_se_puede("borrar", juego)}}) {
      SCOPED_TRACE(orden);
      const Contestacion c = l_.llamar(orden, R"({"id":"uno"})");
      EXPECT_EQ(c.desenlace, plataforma::Desenlace::rechazada);
      EXPECT_TRUE(prueba::con_quien_la_usa(c.texto, texto));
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
  jugar();
  EXPECT_EQ(l_.llamar("instalar_juego", R"({"id":"uno"})"), resuelta("5"));
  const auto instalado = leer_instalado(l_.raiz(), "uno");
  ASSERT_TRUE(instalado);
  EXPECT_EQ(instalado->carpeta, "v5");
  EXPECT_EQ(prueba::leer(l_.raiz() / "uno" / "v5" / "datos.pak"), "datos 5");
  // The old version still runs: uninstall waits for it.
  const Contestacion rechazo = l_.llamar("desinstalar_juego", R"({"id":"uno"})");
  EXPECT_EQ(rechazo.desenlace, plataforma::Desenlace::rechazada);
  EXPECT_TRUE(prueba::con_quien_la_usa(rechazo.texto, no_se_puede("borrar", l_.raiz() / "uno")));
  terminar();
  EXPECT_EQ(l_.llamar("desinstalar_juego", R"({"id":"uno"})"), resuelta("null"));
}

// After an update made while the old build runs, a repair mends the new,
// installed build: the old build a game runs from is no hindrance and stays.
// Once the game has ended, the next command that holds the game's folder
// takes the old build away.
TEST_F(JuegoAbierto, TrasActualizarConLaViejaEnMarchaSeReparaLaNuevaYLaViejaSeVaAlQuedarLibre) {
  const fs::path juego = l_.raiz() / "uno";
  jugar();
  ASSERT_EQ(l_.llamar("instalar_juego", R"({"id":"uno"})"), resuelta("5"));
  prueba::escribir(juego / "v5" / "datos.pak", "dañado");
  EXPECT_EQ(l_.llamar("reparar_juego", R"({"id":"uno"})"), resuelta("1"));
  EXPECT_EQ(prueba::leer(juego / "v5" / "datos.pak"), "datos 5");
  EXPECT_EQ(prueba::nombres_en(juego), (std::vector<std::string>{"instalado.json", "v4", "v5"}));
  EXPECT_EQ(prueba::leer(version_ / "datos.pak"), "dañado");  // the old build as the game left it
  terminar();
  EXPECT_EQ(l_.llamar("reparar_juego", R"({"id":"uno"})"), resuelta("0"));
  EXPECT_EQ(prueba::nombres_en(juego), (std::vector<std::string>{"instalado.json", "v5"}));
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
  const std::vector<Caso> casos = {
      {"reparar_juego", prueba::direccion_de_objeto(datos4_.sha256),
       rechazada("no se puede abrir " + (version_ / "bin/juego.sh").string() + ": " + ocupado_), resuelta("1")},
      {"instalar_juego", prueba::direccion_de_objeto(datos5_.sha256), resuelta("null"), resuelta("5")},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.orden);
    l_.servidor().encolar(caso.objeto, {.compuerta = caso.orden});
    const auto trabajo = l_.lanzar(caso.orden, R"({"id":"uno"})");
    ASSERT_TRUE(l_.servidor().esperar_solicitudes(caso.objeto, 1));
    fs::remove(empezado_);
    const Contestacion jugado = l_.llamar("jugar", R"({"id":"uno"})");
    EXPECT_EQ(jugado, caso.al_jugar);
    if (jugado.desenlace == plataforma::Desenlace::rechazada) {
      EXPECT_EQ(plataforma::carpeta_en_uso(l_.raiz()), std::nullopt);
      EXPECT_EQ(l_.aplicacion().principal->minimizada.load(), 0);
    } else {
      EXPECT_TRUE(prueba::esperar_hasta([&] { return fs::exists(empezado_); }));
    }
    l_.servidor().abrir(caso.orden);
    EXPECT_EQ(trabajo->esperar(), caso.al_terminar);
    terminar();
  }
}

}  // namespace
}  // namespace tovira
