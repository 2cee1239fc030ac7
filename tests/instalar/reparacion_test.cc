#include "instalar/reparacion.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

#include <functional>
#include <map>
#include <set>

#include "comun/en_hijo.h"
#include "comun/fichero.h"
#include "instalar/descarga.h"
#include "instalar/juego_de_prueba.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using prueba::escribir;
using prueba::leer;

// An installed game "uno" laid out by hand (its version folder is "antigua",
// as the record says), with every content also in the object store.
class RepararVersion : public ::testing::Test {
 protected:
  void instalar_a_mano(const std::map<std::string, std::string>& contenidos, std::string ejecutable) {
    std::vector<Fichero> ficheros;
    for (const auto& [ruta, contenido] : contenidos) {
      ficheros.push_back(juego_.fichero(ruta, contenido));
      escribir(version() / ruta, contenido);
    }
    indice_ = prueba::indice_de("uno", 4, std::move(ficheros));
    indice_.ejecutable = std::move(ejecutable);
    contenidos_ = contenidos;
    registro_ = escribir_bonito(Instalado{.codigo = 4, .carpeta = "antigua", .indice = indice_});
    escribir(juego_.raiz() / "uno" / "instalado.json", registro_);
  }
  // Under root, the games root becomes the player's (uid and gid 65534),
  // reachable through the test's folder, as `prueba::como_jugador` runs.
  void dar_al_jugador() {
    if (::geteuid() != 0) return;
    fs::permissions(juego_.temporal(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(::lchown(juego_.raiz().c_str(), 65534, 65534), 0);
    for (const auto& e : fs::recursive_directory_iterator(juego_.raiz())) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
  }

  void SetUp() override {
    instalar_a_mano({{"juego.exe", "ejecutable"},
                     {"datos/a.pak", std::string(2000, 'a')},
                     {"datos/b.pak", "bbbb"},
                     {"c.txt", "ce"}},
                    "juego.exe");
  }

  Resultado<std::uint64_t> reparar(const Cancelacion& cancelacion = nueva_cancelacion()) {
    return reparar_version(juego_.raiz(), "uno", juego_.ejecucion(avisos_.avisador(), cancelacion));
  }
  // A repair whose download phase lasts until the ticker has reported it:
  // the object of `danado` is held back till then.
  Resultado<std::uint64_t> reparar_viendo_la_descarga(const Fichero& danado) {
    return prueba::retener_hasta_fase(juego_.servidor(), prueba::JuegoDePrueba::ruta_objeto(danado), avisos_,
                                      "descargando", [&] { return reparar(); });
  }
  fs::path version() const { return juego_.raiz() / "uno" / "antigua"; }

  void esperar_todo_correcto() {
    for (const Fichero& f : indice_.ficheros) {
      EXPECT_EQ(leer(version() / f.ruta), contenidos_.at(f.ruta)) << f.ruta;
    }
    EXPECT_EQ(leer(juego_.raiz() / "uno" / "instalado.json"), registro_);
  }

  prueba::JuegoDePrueba juego_;
  prueba::RegistroDeAvisos avisos_;
  Indice indice_;
  std::map<std::string, std::string> contenidos_;
  std::string registro_;
};

TEST_F(RepararVersion, BorradoTruncadoYCambiadoSeBajanDeNuevo) {
  fs::remove(version() / "datos/a.pak");
  escribir(version() / "datos/b.pak", "bb");
  escribir(version() / "c.txt", "cE");
  escribir(version() / "partida.sav", "del jugador");
  // Holds the download phase until the ticker has reported it.
  const auto r = reparar_viendo_la_descarga(indice_.ficheros[0]);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 3u);
  esperar_todo_correcto();
  EXPECT_EQ(leer(version() / "partida.sav"), "del jugador");
  EXPECT_EQ(juego_.peticiones(), 3u);
  for (const Progreso& p : avisos_.de_fase("comprobando")) {
    EXPECT_EQ(p.total, 2000u + 4 + 2 + 10);
    EXPECT_EQ(p.ficheros_total, 4u);
  }
  const auto bajando = avisos_.de_fase("descargando");
  ASSERT_FALSE(bajando.empty());
  for (const Progreso& p : bajando) {
    EXPECT_EQ(p.total, 2000u + 4 + 2);
    EXPECT_EQ(p.ficheros_total, 3u);
  }
}

TEST_F(RepararVersion, UnaInstalacionIntactaSoloSeComprueba) {
  const auto r = reparar();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(juego_.peticiones(), 0u);
  esperar_todo_correcto();
  for (const Progreso& p : avisos_.avisos()) EXPECT_TRUE(p.fase == "" || p.fase == "comprobando") << p.fase;
}

TEST_F(RepararVersion, MuchosFicherosSeCompruebanEnOrdenPorTandas) {
  // Files of many checks each, one large enough to make a batch of its own:
  // a damaged file on either side of every batch's edge is found, and none
  // is skipped or checked twice.
  std::map<std::string, std::string> contenidos{{"juego.exe", "exe"}};
  for (int i = 0; i < 700; ++i) {
    char ruta[32];
    std::snprintf(ruta, sizeof ruta, "d%d/f%04d", i / 100, i);
    contenidos[ruta] = i == 300 ? std::string(17 * 1024 * 1024, 'g') : "contenido " + std::to_string(i);
  }
  instalar_a_mano(contenidos, "juego.exe");
  std::set<std::string> danados;
  for (const int i : {0, 254, 255, 256, 299, 300, 301, 556, 557, 699}) {
    char ruta[32];
    std::snprintf(ruta, sizeof ruta, "d%d/f%04d", i / 100, i);
    danados.insert(ruta);
    escribir(version() / ruta, i == 300 ? std::string(17 * 1024 * 1024, 'h') : "otro " + std::to_string(i));
  }
  const auto r = reparar();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, danados.size());
  esperar_todo_correcto();
  std::set<std::string> pedidos;
  for (const auto& s : juego_.servidor().solicitudes()) pedidos.insert(s.ruta);
  std::set<std::string> esperados;
  for (const Fichero& f : indice_.ficheros) {
    if (danados.contains(f.ruta)) esperados.insert(prueba::JuegoDePrueba::ruta_objeto(f));
  }
  EXPECT_EQ(pedidos, esperados);
  const auto comprobando = avisos_.de_fase("comprobando");
  for (std::size_t i = 1; i < comprobando.size(); ++i) EXPECT_LE(comprobando[i - 1].hecho, comprobando[i].hecho);
}

TEST_F(RepararVersion, DosDanadosConUnContenidoSeBajanUnaVez) {
  const std::string comun(1500, 'z');
  instalar_a_mano({{"juego.exe", "exe"}, {"a/uno.pak", comun}, {"b/dos.pak", comun}}, "juego.exe");
  fs::remove(version() / "a/uno.pak");
  escribir(version() / "b/dos.pak", std::string(1500, 'y'));
  const auto r = reparar_viendo_la_descarga(indice_.ficheros[0]);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 2u);
  esperar_todo_correcto();
  EXPECT_EQ(juego_.peticiones(), 1u);
  const auto bajando = avisos_.de_fase("descargando");
  ASSERT_FALSE(bajando.empty());
  for (const Progreso& p : bajando) {
    EXPECT_EQ(p.total, 3000u);
    EXPECT_EQ(p.ficheros_total, 2u);
  }
}

TEST_F(RepararVersion, SinRegistroUsableNoHayJuegoNiAvisos) {
  struct Caso {
    std::string nombre;
    std::function<void()> estropear;
  };
  const fs::path juego = juego_.raiz() / "uno";
  const std::vector<Caso> casos = {
      {"falta el ejecutable", [&] { fs::remove(version() / "juego.exe"); }},
      {"registro ilegible", [&] { escribir(juego / "instalado.json", "{"); }},
      {"sin registro", [&] { fs::remove(juego / "instalado.json"); }},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    caso.estropear();
    const auto r = reparar();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "el juego no está instalado");
    EXPECT_TRUE(avisos_.avisos().empty());
    EXPECT_EQ(juego_.peticiones(), 0u);
  }
}

TEST_F(RepararVersion, CancelarAntesDeComprobarNoTocaNada) {
  fs::remove(version() / "datos/a.pak");
  escribir(version() / "datos/b.pak", "bb");
  escribir(version() / "c.txt", "cE");
  const Cancelacion cancelacion = nueva_cancelacion();
  cancelacion->store(true);

  const auto r = reparar(cancelacion);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelado");
  EXPECT_FALSE(fs::exists(version() / "datos/a.pak"));
  EXPECT_EQ(leer(version() / "datos/b.pak"), "bb");
  EXPECT_EQ(leer(version() / "c.txt"), "cE");
  EXPECT_EQ(leer(version() / "juego.exe"), "ejecutable");
  EXPECT_EQ(leer(juego_.raiz() / "uno" / "instalado.json"), registro_);
  EXPECT_EQ(juego_.peticiones(), 0u);
  for (const Progreso& p : avisos_.avisos()) EXPECT_TRUE(p.fase == "" || p.fase == "comprobando") << p.fase;
}

TEST_F(RepararVersion, UnaBajadaFallidaDejaLoQueSeHaPodidoColocar) {
  fs::remove(version() / "datos/b.pak");
  escribir(version() / "c.txt", "cE");
  const Fichero b = indice_.ficheros[2];
  ASSERT_EQ(b.ruta, "datos/b.pak");
  fs::remove(juego_.temporal() / "almacen" / b.sha256.substr(0, 2) / b.sha256);

  const auto r = reparar();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no se ha podido bajar datos/b.pak (el servidor contesta 404 a " +
                           prueba::JuegoDePrueba::ruta_objeto(b) + ")");
  EXPECT_EQ(leer(version() / "c.txt"), "ce");
  EXPECT_FALSE(fs::exists(version() / "datos/b.pak"));
  EXPECT_EQ(leer(juego_.raiz() / "uno" / "instalado.json"), registro_);

  // The next repair finds the same file missing and fetches it once it is
  // published again.
  juego_.fichero("datos/b.pak", "bbbb");
  juego_.servidor().borrar_registro();
  const auto otra = reparar();
  ASSERT_TRUE(otra.has_value()) << otra.error();
  EXPECT_EQ(*otra, 1u);
  esperar_todo_correcto();
}

// A data folder the player moved elsewhere by a link (on this disk or on
// another one) is repaired through the link: the link stays, the player's
// other files there stay, and a file whose rename would cross file systems
// is copied there.
TEST_F(RepararVersion, UnaCarpetaLlevadaAOtroSitioSeReparaAtravesDelEnlace) {
  struct Caso {
    const char* nombre;
    fs::path destino;
  };
  std::vector<Caso> casos = {{"en este disco", juego_.temporal() / "otro-disco"}};
  struct stat aqui {}, alli {};
  if (::stat(juego_.temporal().c_str(), &aqui) == 0 && ::stat("/dev/shm", &alli) == 0 && aqui.st_dev != alli.st_dev &&
      ::access("/dev/shm", W_OK) == 0) {
    casos.push_back({"en otro sistema de ficheros", fs::path("/dev/shm") / ("tovira-datos-" + std::to_string(::getpid()))});
  }
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    fs::remove_all(caso.destino);
    fs::copy(version() / "datos", caso.destino, fs::copy_options::recursive);
    fs::remove_all(version() / "datos");
    fs::create_directory_symlink(caso.destino, version() / "datos");
    escribir(caso.destino / "suyo.txt", "del jugador");
    escribir(caso.destino / "b.pak", "BBBB");
    juego_.servidor().borrar_registro();

    const auto r = reparar();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, 1u);
    EXPECT_TRUE(fs::is_symlink(version() / "datos"));
    EXPECT_EQ(leer(caso.destino / "suyo.txt"), "del jugador");
    EXPECT_FALSE(fs::exists(caso.destino / carpeta_de_parciales));
    esperar_todo_correcto();
    fs::remove(version() / "datos");
    fs::copy(caso.destino, version() / "datos", fs::copy_options::recursive);
    fs::remove_all(caso.destino);
  }
}

// The installed version is the player's place: a link the player made at a
// file is followed, so one to the right bytes is right and stays; one to
// other bytes is damage, and goes as a link (what it pointed to untouched).
TEST_F(RepararVersion, UnEnlaceEnLugarDeUnFicheroSeSigue) {
  struct Caso {
    const char* nombre;
    std::string fuera;
    std::uint64_t danados;
  };
  for (const Caso& c : {Caso{"a los bytes buenos", "ce", 0}, Caso{"a otros bytes", "cE", 1}}) {
    SCOPED_TRACE(c.nombre);
    const fs::path fuera = juego_.temporal() / "fuera.txt";
    escribir(fuera, c.fuera);
    fs::remove(version() / "c.txt");
    fs::create_symlink(fuera, version() / "c.txt");
    const auto r = reparar();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.danados);
    EXPECT_EQ(fs::is_symlink(version() / "c.txt"), c.danados == 0);
    EXPECT_EQ(leer(fuera), c.fuera);
    esperar_todo_correcto();
  }
}

// What stands where a folder of the version goes and is neither a folder
// nor a link to one is damage: it goes as itself and the files below are
// fetched. A folder where a file goes may hold the player's files: it stays,
// and the repair fails placing the file there.
TEST_F(RepararVersion, LoQueOcupaElSitioDeUnaCarpetaOUnFicheroDelJugador) {
  struct Caso {
    const char* nombre;
    std::function<void()> plantar;
  };
  const std::vector<Caso> casos = {
      {"un fichero donde va datos", [&] { escribir(version() / "datos", "no es una carpeta"); }},
      {"una FIFO donde va datos", [&] { ASSERT_EQ(::mkfifo((version() / "datos").c_str(), 0644), 0); }},
      {"un enlace a un fichero donde va datos", [&] { fs::create_symlink(version() / "c.txt", version() / "datos"); }},
      {"un enlace roto donde va datos", [&] { fs::create_symlink(version() / "no-hay", version() / "datos"); }},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    fs::remove_all(version() / "datos");
    c.plantar();
    const auto r = reparar();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, 2u);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(version() / "datos")));
    esperar_todo_correcto();
  }

  fs::remove(version() / "c.txt");
  escribir(version() / "c.txt" / "partida.sav", "del jugador");
  const auto r = reparar();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no se puede colocar c.txt: " + texto_de_errno(EISDIR));
  EXPECT_EQ(leer(version() / "c.txt" / "partida.sav"), "del jugador");
}

// A link the player made at the executable, to a file whose mode the player
// cannot change (another user's): the repair fetches a damaged file and
// succeeds, and neither the link nor the file behind it is touched.
TEST_F(RepararVersion, ElEnlaceDelJugadorAlEjecutableNoSeToca) {
  const fs::path fuera = juego_.temporal() / "juego-del-sistema.exe";
  escribir(fuera, "ejecutable");
  ASSERT_EQ(::chmod(fuera.c_str(), 0644), 0);
  if (prueba::sin_hilos_tras_fork && ::geteuid() == 0) {
    GTEST_SKIP() << "the repair runs threads in a child forked as the player, which the sanitizers do not allow";
  }
  fs::remove(version() / "juego.exe");
  fs::create_symlink(fuera, version() / "juego.exe");
  escribir(version() / "c.txt", "cE");
  // The player owns the games root and may reach it; the file behind the
  // link stays root's.
  dar_al_jugador();
  const std::string r = prueba::como_jugador([&] {
    const auto hecho = reparar();
    return hecho ? std::to_string(*hecho) : hecho.error();
  });
  EXPECT_EQ(r, "1");
  EXPECT_TRUE(fs::is_symlink(version() / "juego.exe"));
  EXPECT_EQ(fs::read_symlink(version() / "juego.exe"), fuera);
  struct stat datos {};
  ASSERT_EQ(::stat(fuera.c_str(), &datos), 0);
  EXPECT_EQ(datos.st_mode & 07777, 0644u);
  esperar_todo_correcto();
}

// A folder of the player's in the version folder that the player has
// closed (mode 000): the repair flushes only the folders it wrote in, so
// that folder is never opened and the repair succeeds; nothing in it changes.
TEST_F(RepararVersion, UnaCarpetaCerradaDelJugadorNoDetieneLaReparacion) {
  if (prueba::sin_hilos_tras_fork && ::geteuid() == 0) {
    GTEST_SKIP() << "the repair runs threads in a child forked as the player, which the sanitizers do not allow";
  }
  escribir(version() / "datos/b.pak", "bb");
  escribir(version() / "privado/partida.sav", "del jugador");
  dar_al_jugador();
  ASSERT_EQ(::chmod((version() / "privado").c_str(), 0), 0);
  const std::string r = prueba::como_jugador([&] {
    const auto hecho = reparar();
    return hecho ? std::to_string(*hecho) : hecho.error();
  });
  ASSERT_EQ(::chmod((version() / "privado").c_str(), 0755), 0);
  EXPECT_EQ(r, "1");
  esperar_todo_correcto();
  EXPECT_EQ(leer(version() / "privado/partida.sav"), "del jugador");
}

// A damaged executable is placed by the repair and gets its execute bits.
TEST_F(RepararVersion, UnEjecutableDanadoSeColocaEjecutable) {
  escribir(version() / "juego.exe", "estropeado");
  const auto r = reparar();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 1u);
  struct stat datos {};
  ASSERT_EQ(::lstat((version() / "juego.exe").c_str(), &datos), 0);
  EXPECT_TRUE(S_ISREG(datos.st_mode));
  EXPECT_EQ(datos.st_mode & 0111, 0111u);
  esperar_todo_correcto();
}

// The path rule allows paths longer than the system's limit: such a file is
// placed one folder at a time, and checked the same way, so a repair after
// the one that fetched it finds it right.
TEST_F(RepararVersion, UnaRutaMasLargaQuePathMaxSeCompruebaComoSeColoco) {
  std::string ruta;
  for (int i = 0; ruta.size() < PATH_MAX + 100; ++i) ruta += std::string(200, static_cast<char>('a' + i % 26)) + "/";
  ruta += "largo.bin";
  instalar_a_mano({{"juego.exe", "ejecutable"}}, "juego.exe");
  indice_.ficheros.push_back(juego_.fichero(ruta, "un fichero muy hondo"));
  registro_ = escribir_bonito(Instalado{.codigo = 4, .carpeta = "antigua", .indice = indice_});
  escribir(juego_.raiz() / "uno" / "instalado.json", registro_);

  const auto primera = reparar();
  ASSERT_TRUE(primera.has_value()) << primera.error();
  EXPECT_EQ(*primera, 1u);
  juego_.servidor().borrar_registro();
  const auto segunda = reparar();
  ASSERT_TRUE(segunda.has_value()) << segunda.error();
  EXPECT_EQ(*segunda, 0u);
  EXPECT_EQ(juego_.peticiones(), 0u);
  // The temporary folder's removal walks by path: the deep tree goes here.
  const Apertura carpeta = abrir_carpeta(version(), SiFalta::fallar);
  EXPECT_EQ(borrar_arbol(carpeta.get(), ruta.substr(0, 200)).error, 0);
}

}  // namespace
}  // namespace tovira
