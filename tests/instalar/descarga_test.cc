#include "instalar/descarga.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "comun/inamovible.h"
#include "comun/version_producto.h"
#include "instalar/descarga_prueba.h"

namespace tovira {
namespace {

TEST_F(DescargaTest, ListaVaciaNoPideNada) {
  EXPECT_EQ(texto(bajar({})), "ok");
  EXPECT_TRUE(servidor.solicitudes().empty());
  EXPECT_EQ(hecho(), 0u);
}

TEST_F(DescargaTest, BajaCadaObjetoYCuentaSusBytes) {
  // Empty, tiny, ordinary, and larger than several receive buffers.
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"vacio.txt", ""},
      {"uno.bin", "x"},
      {"datos/mapa.bin", contenido(1000, 1)},
      {"datos/hondo/mundo.pak", contenido(5 * 1024 * 1024 + 17, 2)},
  };
  std::vector<Fichero> lista;
  std::uint64_t total = 0;
  for (const auto& [ruta, datos] : casos) {
    lista.push_back(publicar(ruta, datos));
    total += datos.size();
  }
  ASSERT_EQ(texto(bajar(lista)), "ok");
  EXPECT_FALSE(fs::exists(carpeta.ruta() / carpeta_de_parciales));
  for (std::size_t i = 0; i < casos.size(); ++i) {
    SCOPED_TRACE(casos[i].first);
    EXPECT_EQ(leer(en_destino(casos[i].first)), casos[i].second);
    EXPECT_FALSE(fs::exists(parcial(lista[i])));
    const auto pedidas_ = pedidas(lista[i]);
    ASSERT_EQ(pedidas_.size(), 1u);
    EXPECT_EQ(pedidas_[0].cuantas("Range"), 0u);
    EXPECT_EQ(pedidas_[0].cabecera("User-Agent"), "RirozuRozaz/" + std::string(version_del_producto));
  }
  EXPECT_EQ(hecho(), total);
  EXPECT_EQ(ficheros(), casos.size());
}

TEST_F(DescargaTest, ReanudaOEmpiezaDeNuevoSegunElParcial) {
  struct Caso {
    const char* nombre;
    std::optional<std::size_t> parcial;  // bytes of the object already in its partial file
    bool parcial_ajeno;                  // the partial file holds other bytes
    prueba::Rango rango;
    std::string rango_esperado;  // "" when no Range is sent
    std::size_t peticiones;
  };
  const std::vector<Caso> casos = {
      {"sin parcial", std::nullopt, false, prueba::Rango::atender, "", 1},
      {"parcial vacío", 0, false, prueba::Rango::atender, "", 1},
      {"400 de 1000, 206", 400, false, prueba::Rango::atender, "bytes=400-", 1},
      {"400 de 1000, 200", 400, false, prueba::Rango::ignorar, "bytes=400-", 1},
      // A whole, right partial (a run stopped before its rename): no request.
      {"1000 de 1000", 1000, false, prueba::Rango::atender, "", 0},
      {"1200 de 1000", 1200, false, prueba::Rango::atender, "", 1},
      // Resumed onto bytes of another content: damaged, deleted, then whole.
      {"400 ajenos", 400, true, prueba::Rango::atender, "bytes=400-", 2},
  };
  unsigned semilla = 10;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const std::string datos = contenido(1000, ++semilla);
    const Fichero f = publicar("juego.bin", datos);
    servidor.fijar(ruta_de_objeto(f.sha256), {.rango = c.rango});
    fs::remove(en_destino("juego.bin"));
    if (c.parcial) {
      const std::string previo = c.parcial_ajeno         ? contenido(*c.parcial, 99)
                                 : *c.parcial <= datos.size() ? datos.substr(0, *c.parcial)
                                                              : datos + contenido(*c.parcial - datos.size(), 98);
      escribir(parcial(f), previo);
    }
    progreso = crear_progreso("demo");

    ASSERT_EQ(texto(bajar({f})), "ok");
    EXPECT_EQ(leer(en_destino("juego.bin")), datos);
    EXPECT_FALSE(fs::exists(parcial(f)));
    // Whatever was scanned, taken back or resumed, the object counts once.
    EXPECT_EQ(hecho(), 1000u);
    EXPECT_EQ(ficheros(), 1u);
    const auto p = pedidas(f);
    ASSERT_EQ(p.size(), c.peticiones);
    if (p.empty()) continue;
    EXPECT_EQ(p[0].cabecera("Range"), c.rango_esperado);
    if (p.size() > 1) {
      EXPECT_EQ(p[1].cuantas("Range"), 0u);
    }
  }
}

TEST_F(DescargaTest, TresIntentosYElTextoDelUltimo) {
  const std::string datos = contenido(1000, 3);
  const std::string sha = sha256_de(datos);
  const std::string objeto = ruta_de_objeto(sha);
  const std::string cortado = "la descarga se ha cortado: error reading response body for url (" +
                              servidor.direccion(objeto) + ")";
  struct Caso {
    const char* nombre;
    std::vector<Respuesta> respuestas;  // queued; then the object as it is
    std::optional<Respuesta> siempre;    // every request once the queue is empty
    std::string esperado;
    std::size_t peticiones;
    std::optional<std::size_t> parcial_que_queda;
  };
  const std::vector<Caso> casos = {
      {"404", {}, Respuesta{.estado = 404}, "no se ha podido bajar x/y.bin (el servidor contesta 404 a " + objeto + ")",
       3, std::nullopt},
      {"206 sin Range", {}, Respuesta{.estado = 206}, "no se ha podido bajar x/y.bin (el servidor contesta 206 a " +
       objeto + ")", 3, std::nullopt},
      {"dañado", {}, Respuesta{.danar = {500}}, "no se ha podido bajar x/y.bin (x/y.bin ha llegado dañado)", 3,
       std::nullopt},
      {"demasiado largo", {}, Respuesta{.cuerpo = datos + "más"},
       "no se ha podido bajar x/y.bin (x/y.bin ha llegado dañado)", 3, std::nullopt},
      {"demasiado corto", {}, Respuesta{.cuerpo = datos.substr(0, 999)},
       "no se ha podido bajar x/y.bin (x/y.bin ha llegado dañado)", 3, std::nullopt},
      {"cortado siempre", {}, Respuesta{.cortar_tras = 100}, "no se ha podido bajar x/y.bin (" + cortado + ")", 3, 300},
      {"500 y luego bien", {Respuesta{.estado = 500}}, std::nullopt, "ok", 2, std::nullopt},
      {"dañado y luego bien", {Respuesta{.danar = {0}}}, std::nullopt, "ok", 2, std::nullopt},
      {"dos cortes y luego bien", {Respuesta{.cortar_tras = 300}, Respuesta{.cortar_tras = 300}}, std::nullopt, "ok",
       3, std::nullopt},
      // Heads the client refuses without showing them: a redirection without
      // a usable target, and a body in a transfer coding (an empty partial
      // file is opened for it, which stays).
      {"redirección sin destino", {}, Respuesta{.estado = 302, .cabeceras = {{"Location", "http://[::1"}}},
       "no se ha podido bajar x/y.bin (el servidor contesta 302 a " + objeto + ")", 3, std::nullopt},
      {"codificación ajena", {}, Respuesta{.cabeceras = {{"Transfer-Encoding", "gzip"}}},
       "no se ha podido bajar x/y.bin (la descarga se ha cortado: unrequested transfer coding gzip for url (" +
           servidor.direccion(objeto) + "))",
       3, 0},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    servidor.poner_cuerpo(objeto, datos);
    servidor.olvidar(objeto);
    servidor.borrar_registro();
    for (const Respuesta& r : c.respuestas) servidor.encolar(objeto, r);
    if (c.siempre) servidor.fijar(objeto, *c.siempre);
    fs::remove_all(carpeta.ruta() / "x");
    progreso = crear_progreso("demo");

    const Fichero f{"x/y.bin", 1000, sha};
    EXPECT_EQ(texto(bajar({f})), c.esperado);
    EXPECT_EQ(servidor.solicitudes(objeto).size(), c.peticiones);
    const bool bien = c.esperado == "ok";
    // What the disk holds, after every ending: what a cut left in the partial
    // file stays counted.
    EXPECT_EQ(hecho(), bien ? 1000u : c.parcial_que_queda.value_or(0));
    EXPECT_EQ(ficheros(), bien ? 1u : 0u);
    EXPECT_EQ(fs::exists(en_destino("x/y.bin")), bien);
    if (bien) {
      EXPECT_EQ(leer(en_destino("x/y.bin")), datos);
    }
    if (c.parcial_que_queda) {
      EXPECT_EQ(fs::file_size(parcial(f)), *c.parcial_que_queda);
    } else {
      EXPECT_FALSE(fs::exists(parcial(f)));
    }
  }
}

TEST_F(DescargaTest, UnCorteSeReanudaDesdeLoQueQuedo) {
  const std::string datos = contenido(1000, 4);
  const Fichero f = publicar("a.bin", datos);
  servidor.encolar(ruta_de_objeto(f.sha256), {.cortar_tras = 300});
  ASSERT_EQ(texto(bajar({f})), "ok");
  const auto p = pedidas(f);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].cuantas("Range"), 0u);
  EXPECT_EQ(p[1].cabecera("Range"), "bytes=300-");
  EXPECT_EQ(leer(en_destino("a.bin")), datos);
  EXPECT_EQ(hecho(), 1000u);
}

TEST_F(DescargaTest, FallosQueTerminanElTrabajoDeUnaVez) {
  struct Caso {
    const char* nombre;
    std::function<void(const fs::path& carpeta, const Fichero& f)> preparar;
    std::function<std::string(const fs::path& carpeta)> esperado;
    std::size_t peticiones;
  };
  const std::size_t grande = 3 * 1024 * 1024;
  const std::vector<Caso> casos = {
      // In a place of the player's a file in the way stays (in the program's
      // own it goes: below).
      {"carpeta imposible",
       [&](const fs::path& c, const Fichero&) {
         escribir(c / "d", "un fichero");
         opciones.enlaces = SiEnlace::seguir;
       },
       [](const fs::path& c) { return "no se puede crear " + (c / "d").string() + ": " + sistema(ENOTDIR); }, 0},
      // Write failures: descarga_disco_test.cc.
  };
  unsigned semilla = 40;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const fs::path aqui = carpeta.ruta() / std::to_string(semilla);
    fs::create_directories(aqui);
    const Fichero f = publicar("d/f.bin", contenido(grande, ++semilla));
    c.preparar(aqui, f);
    progreso = crear_progreso("demo");
    EXPECT_EQ(texto(bajar_y_colocar({f}, aqui, ejecucion(base()), progreso)), c.esperado(aqui));
    EXPECT_EQ(pedidas(f).size(), c.peticiones);
    EXPECT_EQ(ficheros(), 0u);
    opciones.enlaces = SiEnlace::reemplazar;
  }
}

TEST_F(DescargaTest, DireccionesQueNoSirven) {
  const Fichero f = publicar("a.bin", contenido(10, 5));
  struct Caso {
    const char* base;
    std::string esperado;
  };
  const std::vector<Caso> casos = {
      // The address cannot be resolved at all: the URL library's text alone.
      {"mailto:alguien", "relative URL with a cannot-be-a-base base"},
      {"file:///juegos/version.json", "no se ha podido bajar a.bin (sin conexión: builder error for url (file:///" +
                                          ruta_de_objeto(f.sha256).substr(1) + "))"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(texto(bajar_con({f}, *url::Url::analizar(c.base))), c.esperado);
  }
  EXPECT_TRUE(servidor.solicitudes().empty());
}

TEST_F(DescargaTest, SinConexionSeIntentaTresVeces) {
  // A port where nobody listens: bound, then released.
  int puerto = 0;
  {
    prueba::ServidorPrueba otro;
    puerto = otro.puerto();
  }
  const std::string direccion = "http://127.0.0.1:" + std::to_string(puerto);
  const Fichero f{"a.bin", 3, sha256_de("abc")};
  EXPECT_EQ(texto(bajar_con({f}, *url::Url::analizar(direccion + "/v.json"))),
            "no se ha podido bajar a.bin (sin conexión: error sending request for url (" + direccion +
                ruta_de_objeto(f.sha256) + "))");
  EXPECT_EQ(hecho(), 0u);
}

TEST_F(DescargaTest, LosObjetosMayoresSeEmpiezanPrimero) {
  // One at a time, so the requests show the order in which the jobs start:
  // by size, largest first, and the list's order among equal sizes.
  opciones.maximo_simultaneas = 1;
  const std::vector<Fichero> lista = {publicar("a", contenido(10, 60)), publicar("b", contenido(3000, 61)),
                                      publicar("c", contenido(200, 62)), publicar("d", contenido(3000, 63))};
  ASSERT_EQ(texto(bajar(lista)), "ok");
  std::vector<std::string> orden;
  for (const auto& s : servidor.solicitudes()) orden.push_back(s.ruta);
  const std::vector<std::string> esperado = {ruta_de_objeto(lista[1].sha256), ruta_de_objeto(lista[3].sha256),
                                             ruta_de_objeto(lista[2].sha256), ruta_de_objeto(lista[0].sha256)};
  EXPECT_EQ(orden, esperado);
}

TEST_F(DescargaTest, UnContenidoSeBajaUnaVezYSeEnlaza) {
  const std::string datos = contenido(2000, 6);
  const Fichero a = publicar("uno/a.bin", datos);
  Fichero b = a, c = a;
  b.ruta = "dos/b.bin";
  c.ruta = "tres/hondo/c.bin";
  // A right copy already at a further path is placed again all the same.
  escribir(en_destino(c.ruta), datos);
  ASSERT_EQ(texto(bajar({a, b, c})), "ok");
  EXPECT_EQ(pedidas(a).size(), 1u);
  struct stat primero {};
  ASSERT_EQ(::stat(en_destino(a.ruta).c_str(), &primero), 0);
  EXPECT_EQ(primero.st_nlink, 3u);
  for (const Fichero& f : {b, c}) {
    SCOPED_TRACE(f.ruta);
    struct stat otro {};
    ASSERT_EQ(::stat(en_destino(f.ruta).c_str(), &otro), 0);
    EXPECT_EQ(otro.st_ino, primero.st_ino);
  }
  EXPECT_EQ(hecho(), 2000u);
  EXPECT_EQ(ficheros(), 1u);
}

TEST_F(DescargaTest, PasadoElLimiteDeEnlacesLaCopiaEsLaFuenteDeLosDemas) {
  // More files of one content than a file may have names (ext4: 65,000):
  // past the limit one copy is made, and the files after it are its links,
  // not a flushed copy each.
  const std::string datos = contenido(100, 9);
  const Fichero a = publicar("c000/f0", datos);
  std::vector<Fichero> lista{a};
  for (int i = 1; i < 65'020; ++i) {
    Fichero f = a;
    f.ruta = "c" + std::to_string(i % 100 + 1000) + "/f" + std::to_string(i);
    lista.push_back(std::move(f));
  }
  ASSERT_EQ(texto(bajar(lista)), "ok");
  EXPECT_EQ(pedidas(a).size(), 1u);
  std::set<ino_t> nodos;
  for (const Fichero& f : lista) {
    struct stat datos_f {};
    ASSERT_EQ(::lstat(en_destino(f.ruta).c_str(), &datos_f), 0) << f.ruta;
    ASSERT_TRUE(S_ISREG(datos_f.st_mode)) << f.ruta;
    nodos.insert(datos_f.st_ino);
  }
  if (nodos.size() == 1) GTEST_SKIP() << "este sistema de ficheros no tiene un límite de enlaces a su alcance";
  EXPECT_EQ(nodos.size(), 2u);
  EXPECT_EQ(leer(en_destino(lista.back().ruta)), datos);
}

TEST_F(DescargaTest, UnFicheroQueNoSePuedeColocar) {
  const Fichero a = publicar("a.bin", contenido(100, 7));
  Fichero b = a, c = a;
  b.ruta = "b/x.bin";
  c.ruta = "c.bin";
  // In a place of the player's, where a file in the way stays.
  escribir(en_destino("b"), "un fichero en el camino");
  opciones.enlaces = SiEnlace::seguir;
  EXPECT_EQ(texto(bajar({a, b, c})), "no se puede copiar b/x.bin: " + sistema(ENOTDIR));
  EXPECT_TRUE(fs::exists(en_destino("a.bin")));
  EXPECT_FALSE(fs::exists(en_destino("c.bin")));
}

// Whatever stands where the program keeps its own files goes as itself, so
// that no leftover blocks every later run; what cannot go is named.
TEST_F(DescargaTest, LoQueOcupaSusSitiosSeQuitaOSeNombra) {
  struct Caso {
    const char* nombre;
    std::function<void(const fs::path& carpeta, const Fichero& f)> preparar;
  };
  const std::vector<Caso> casos = {
      {"carpeta con el nombre del parcial",
       [](const fs::path& c, const Fichero& f) { escribir(ruta_de_parcial(c, f.sha256) / "x" / "y", "x"); }},
      {"fichero en lugar de la carpeta de parciales",
       [](const fs::path& c, const Fichero&) { escribir(c / carpeta_de_parciales, "x"); }},
      {"FIFO en lugar de la carpeta de parciales",
       [](const fs::path& c, const Fichero&) { ASSERT_EQ(::mkfifo((c / carpeta_de_parciales).c_str(), 0600), 0); }},
      {"carpeta en lugar del destino",
       [](const fs::path& c, const Fichero&) { escribir(c / "d" / "f.bin" / "x", "x"); }},
      {"fichero en lugar de una carpeta del destino", [](const fs::path& c, const Fichero&) { escribir(c / "d", "x"); }},
      {"FIFO en lugar de una carpeta del destino",
       [](const fs::path& c, const Fichero&) { ASSERT_EQ(::mkfifo((c / "d").c_str(), 0600), 0); }},
  };
  unsigned semilla = 60;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const fs::path aqui = carpeta.ruta() / std::to_string(semilla);
    fs::create_directories(aqui);
    const std::string datos = contenido(3000, ++semilla);
    const Fichero f = publicar("d/f.bin", datos);
    c.preparar(aqui, f);
    progreso = crear_progreso("demo");
    EXPECT_EQ(texto(bajar_y_colocar({f}, aqui, ejecucion(base()), progreso)), "ok");
    EXPECT_EQ(leer(aqui / "d" / "f.bin"), datos);
    EXPECT_FALSE(fs::exists(aqui / carpeta_de_parciales));
  }

  const fs::path aqui = carpeta.ruta() / "inamovible";
  const Fichero f = publicar("f.bin", contenido(3000, 70));
  escribir(ruta_de_parcial(aqui, f.sha256), "");
  const prueba::Inamovible parcial(ruta_de_parcial(aqui, f.sha256));
  if (!parcial.puesto()) GTEST_SKIP() << "this file system or user cannot make a file immutable";
  progreso = crear_progreso("demo");
  EXPECT_EQ(texto(bajar_y_colocar({f}, aqui, ejecucion(base()), progreso)),
            "no se puede escribir en " + ruta_de_parcial(aqui, f.sha256).string() + ": " + sistema(EPERM));
}

TEST_F(DescargaTest, UnFalloNoDetieneALosDemas) {
  const Fichero bien = publicar("bien.bin", contenido(3000, 8));
  Fichero copia = bien;
  copia.ruta = "copia.bin";
  const Fichero mal{"mal.bin", 10, sha256_de("no está en el servidor")};
  const Fichero peor{"peor.bin", 10, sha256_de("tampoco")};
  // Another missing object, queued behind the three others: it starts only
  // once one of them has ended. "peor" and "bien" are held until then, so
  // "mal" fails first while both are still running.
  const Fichero testigo{"testigo.bin", 10, sha256_de("tampoco éste")};
  opciones.maximo_simultaneas = 3;
  servidor.fijar(ruta_de_objeto(peor.sha256), {.estado = 404, .compuerta = "mal ha acabado"});
  servidor.fijar(ruta_de_objeto(bien.sha256), {.compuerta = "mal ha acabado"});
  auto en_curso = std::async(std::launch::async, [&] { return texto(bajar({peor, bien, copia, mal, testigo})); });
  EXPECT_TRUE(servidor.esperar_solicitudes(ruta_de_objeto(testigo.sha256), 1));
  servidor.abrir("mal ha acabado");
  EXPECT_EQ(en_curso.get(),
            "no se ha podido bajar mal.bin (el servidor contesta 404 a " + ruta_de_objeto(mal.sha256) + ")");
  EXPECT_EQ(leer(en_destino("bien.bin")), contenido(3000, 8));
  EXPECT_FALSE(fs::exists(en_destino("copia.bin")));
  EXPECT_EQ(pedidas(peor).size(), 3u);
  EXPECT_EQ(pedidas(mal).size(), 3u);
  EXPECT_EQ(pedidas(testigo).size(), 3u);
  EXPECT_EQ(hecho(), 3000u);
  EXPECT_EQ(ficheros(), 1u);
}

// A right destination with a second name (a hard link to a file outside
// the folder) is not kept: writing the other name would change the game.
// It is fetched again, and only its name in the folder is replaced.
TEST_F(DescargaTest, UnDestinoCorrectoConOtroNombreSeBajaDeNuevo) {
  const std::string datos = contenido(700, 12);
  const Fichero f = publicar("ya/esta.bin", datos);
  const fs::path fuera = carpeta.ruta().parent_path() / (carpeta.ruta().filename().string() + ".fuera");
  escribir(fuera, datos);
  ASSERT_EQ(::chmod(fuera.c_str(), 0600), 0);
  fs::create_directories(en_destino("ya"));
  fs::create_hard_link(fuera, en_destino(f.ruta));
  ASSERT_EQ(texto(bajar({f})), "ok");
  EXPECT_EQ(pedidas(f).size(), 1u);
  EXPECT_EQ(leer(en_destino(f.ruta)), datos);
  EXPECT_EQ(fs::hard_link_count(en_destino(f.ruta)), 1u);
  EXPECT_EQ(fs::hard_link_count(fuera), 1u);
  struct stat datos_fuera {};
  ASSERT_EQ(::stat(fuera.c_str(), &datos_fuera), 0);
  EXPECT_EQ(datos_fuera.st_mode & 07777, 0600u);
  EXPECT_EQ(hecho(), 700u);
  EXPECT_EQ(ficheros(), 1u);
  fs::remove(fuera);
}

// At a resume the count shows what the disk holds before any job has
// started: one at a time, the partial file of the second object and the
// third object, already in place, are counted while the first one's answer
// is held.
TEST_F(DescargaTest, AlReanudarSeCuentaLoQueYaHayEnDisco) {
  opciones.maximo_simultaneas = 1;
  const std::string grande = contenido(3000, 13), pequeno = contenido(1000, 14), puesto = contenido(500, 17);
  const Fichero a = publicar("a.bin", grande), b = publicar("b.bin", pequeno), c = publicar("c.bin", puesto);
  escribir(parcial(a), grande.substr(0, 1200));
  escribir(parcial(b), pequeno.substr(0, 400));
  escribir(en_destino(c.ruta), puesto);
  servidor.encolar(ruta_de_objeto(a.sha256), {.compuerta = "a"});
  auto en_curso = std::async(std::launch::async, [&] { return texto(bajar({a, b, c})); });
  EXPECT_TRUE(servidor.esperar_solicitudes(ruta_de_objeto(a.sha256), 1));
  EXPECT_EQ(hecho(), 1200u + 400 + 500);
  servidor.abrir("a");
  EXPECT_EQ(en_curso.get(), "ok");
  EXPECT_EQ(hecho(), 4500u);
  EXPECT_EQ(pedidas(b).at(0).cabecera("Range"), "bytes=400-");
  EXPECT_TRUE(pedidas(c).empty());
}

// The destination folder is held for the whole call: one swapped for a link
// meanwhile leads no job elsewhere, and what the call places lands in the
// folder it was given.
TEST_F(DescargaTest, LaCarpetaCambiadaPorUnEnlaceNoLlevaAOtroSitio) {
  opciones.maximo_simultaneas = 1;
  const std::string uno = contenido(3000, 15), dos = contenido(1000, 16);
  const Fichero a = publicar("a.bin", uno), b = publicar("sub/b.bin", dos);
  Fichero copia = b;
  copia.ruta = "otra/b.bin";
  const fs::path aqui = carpeta.ruta() / "destino";
  const fs::path aparte = carpeta.ruta() / "aparte";
  const fs::path fuera = carpeta.ruta() / "fuera";
  fs::create_directories(aqui);
  fs::create_directories(fuera);
  servidor.encolar(ruta_de_objeto(a.sha256), {.compuerta = "a"});
  auto en_curso =
      std::async(std::launch::async, [&] { return texto(bajar_y_colocar({a, b, copia}, aqui, ejecucion(base()), progreso)); });
  EXPECT_TRUE(servidor.esperar_solicitudes(ruta_de_objeto(a.sha256), 1));
  fs::rename(aqui, aparte);
  fs::create_directory_symlink(fuera, aqui);
  servidor.abrir("a");
  EXPECT_EQ(en_curso.get(), "ok");
  EXPECT_TRUE(fs::is_empty(fuera));
  EXPECT_EQ(leer(aparte / "a.bin"), uno);
  EXPECT_EQ(leer(aparte / "sub" / "b.bin"), dos);
  EXPECT_EQ(leer(aparte / "otra" / "b.bin"), dos);
  EXPECT_FALSE(fs::exists(aparte / carpeta_de_parciales));
}

TEST_F(DescargaTest, UnDestinoCorrectoSeCuentaSinPedirlo) {
  const std::string datos = contenido(500, 9);
  const Fichero f = publicar("ya/esta.bin", datos);
  escribir(en_destino(f.ruta), datos);
  escribir(parcial(f), datos.substr(0, 100));
  // An object the host does not have fails the call, so the partial files
  // stay where they are to be looked at.
  const Fichero falta{"falta.bin", 10, sha256_de("no está en el servidor")};
  EXPECT_EQ(texto(bajar({f, falta})),
            "no se ha podido bajar falta.bin (el servidor contesta 404 a " + ruta_de_objeto(falta.sha256) + ")");
  EXPECT_TRUE(pedidas(f).empty());
  EXPECT_EQ(hecho(), 500u);
  EXPECT_EQ(ficheros(), 1u);
  // The skip check does not look at the partial file.
  EXPECT_EQ(fs::file_size(parcial(f)), 100u);
  // A call that succeeds takes it away with its folder.
  ASSERT_EQ(texto(bajar({f})), "ok");
  EXPECT_TRUE(pedidas(f).empty());
  EXPECT_FALSE(fs::exists(carpeta.ruta() / carpeta_de_parciales));
}

}  // namespace
}  // namespace tovira
