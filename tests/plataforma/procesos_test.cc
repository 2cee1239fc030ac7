#include "plataforma/procesos.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"
#include "plataforma/entorno_temporal.h"

namespace tovira::plataforma {

void PrintTo(const CarpetaEnUso& c, std::ostream* os) { *os << c.ruta << " (" << c.causa << ")"; }

namespace {

namespace fs = std::filesystem;
using prueba::escribir;
using namespace std::chrono_literals;

const std::string ocupado = std::make_error_code(std::errc::device_or_resource_busy).message();

std::string texto(const Resultado<void>& r) { return r ? "<arrancado>" : r.error(); }

// Waits until `condicion` holds; false when it still does not after a long
// while (only a broken build gets there, so no test depends on the figure).
bool esperar_hasta(const std::function<bool()>& condicion) {
  const auto fin = std::chrono::steady_clock::now() + 60s;
  while (!condicion()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string comillas(const fs::path& p) { return "'" + p.string() + "'"; }

// What `carpeta_en_uso` found, or "<libre>".
std::string uso(const fs::path& carpeta) {
  const auto en_uso = carpeta_en_uso(carpeta);
  return en_uso ? en_uso->ruta.string() + " (" + en_uso->causa + ")" : "<libre>";
}
std::string usado(const fs::path& ruta) { return ruta.string() + " (" + ocupado + ")"; }

// A program that leaves the mark "<marcas>/<its first argument>" as it starts
// and then runs until "<marcas>/fin" or "<marcas>/fin-<its first argument>"
// exists (or its folder is gone).
class ProgramasQueEsperan : public ::testing::Test {
 protected:
  ProgramasQueEsperan() {
    fs::create_directories(marcas_);
    const std::string m = comillas(marcas_);
    escribir(programa_, "#!/bin/sh\n: > " + m + "/\"$1\"\nwhile [ -d " + m + " ] && [ ! -e " + m + "/fin ] && [ ! -e " +
                            m + "/fin-\"$1\" ]; do sleep 0.01; done\n");
    fs::permissions(programa_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~ProgramasQueEsperan() override {
    terminar();
    esperar_hasta([&] { return !carpeta_en_uso(carpeta_.ruta()); });
  }

  // Starts the program from `carpeta` (created first) and waits until it runs.
  void arrancar(const fs::path& carpeta, const std::string& marca) {
    fs::create_directories(carpeta);
    ASSERT_EQ(texto(iniciar_programa(programa_, {marca}, carpeta)), "<arrancado>");
    ASSERT_TRUE(esperar_hasta([&] { return fs::exists(marcas_ / marca); }));
  }
  void terminar() { escribir(marcas_ / "fin", ""); }
  bool marcado(const std::string& marca) const { return fs::exists(marcas_ / marca); }

  prueba::CarpetaTemporal carpeta_;
  const fs::path base_ = carpeta_.ruta() / "juegos";
  const fs::path marcas_ = carpeta_.ruta() / "marcas";
  const fs::path programa_ = carpeta_.ruta() / "bin" / "espera.sh";
};

TEST_F(ProgramasQueEsperan, UnJuegoUsaLaCarpetaDeLaQueSalioYLasDeEncimaHastaQueTermina) {
  const fs::path version = base_ / "uno" / "v1";
  arrancar(version, "juego");
  fs::create_symlink(base_ / "uno", carpeta_.ruta() / "enlace");
  const fs::path real = fs::canonical(version);
  struct Caso {
    std::string nombre;
    fs::path carpeta;
    bool en_uso;
  };
  const std::vector<Caso> casos = {
      {"la misma", version, true},
      {"con separador final", base_ / "uno" / "v1" / "", true},
      {"con . y ..", base_ / "uno" / "." / "v1" / ".." / "v1", true},
      {"la del juego", base_ / "uno", true},
      {"la raíz", base_, true},
      {"por un enlace", carpeta_.ruta() / "enlace", true},
      {"relativa", fs::relative(base_ / "uno"), true},
      {"una de dentro, que no usa", version / "datos", false},
      {"otra versión", base_ / "uno" / "v10", false},
      {"un nombre que empieza igual", base_ / "uno-dos", false},
      {"otro juego", base_ / "dos", false},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    EXPECT_EQ(uso(caso.carpeta), caso.en_uso ? usado(real) : "<libre>");
    ReservaDeCarpeta reserva;
    const auto en_uso = reserva.tomar(caso.carpeta);
    EXPECT_EQ(en_uso.has_value(), caso.en_uso);
  }

  // Once it has ended the folder is free.
  terminar();
  ASSERT_TRUE(esperar_hasta([&] { return !carpeta_en_uso(base_); }));
  ReservaDeCarpeta reserva;
  EXPECT_EQ(reserva.tomar(base_ / "uno"), std::nullopt);
}

// Whatever ties a program of the user to a folder counts, however it was
// started: each program below runs from a folder outside the game's.
TEST_F(ProgramasQueEsperan, CuentaTodoLoQueUnProgramaUsaDeLaCarpeta) {
  const fs::path juego = base_ / "uno";
  const fs::path fuera = carpeta_.ruta() / "fuera";
  fs::create_directories(juego / "v1");
  fs::create_directories(fuera);
  escribir(juego / "v1" / "datos.pak", "datos");
  fs::create_directories(juego / "bin");
  fs::copy_file("/bin/sh", juego / "bin" / "sh");
  // The system's C library, loaded from the game folder: a mapped file only
  // (the loader closes it once mapped).
  std::string biblioteca;
  {
    std::ifstream mapas("/proc/self/maps");
    for (std::string linea; std::getline(mapas, linea);) {
      const auto barra = linea.find('/');
      if (barra != std::string::npos && linea.find("/libc.so") != std::string::npos) biblioteca = linea.substr(barra);
    }
  }
  ASSERT_FALSE(biblioteca.empty());
  fs::create_directories(juego / "lib");
  fs::copy_file(biblioteca, juego / "lib" / fs::path(biblioteca).filename());

  const std::string espera = comillas(programa_);
  struct Caso {
    std::string nombre;
    fs::path programa;
    std::vector<std::string> argumentos;
    std::string marca;
    fs::path usada;
  };
  const std::vector<Caso> casos = {
      {"su ejecutable", juego / "bin" / "sh", {programa_.string(), "ejecutable"}, "ejecutable", juego / "bin" / "sh"},
      {"un fichero abierto",
       "/bin/sh",
       {"-c", "exec 3< " + comillas(juego / "v1" / "datos.pak") + "; exec " + espera + " abierto"},
       "abierto",
       juego / "v1" / "datos.pak"},
      {"un fichero en memoria",
       "/bin/sh",
       {"-c", "LD_LIBRARY_PATH=" + comillas(juego / "lib") + " exec /bin/sh " + espera + " mapa"},
       "mapa",
       juego / "lib" / fs::path(biblioteca).filename()},
      {"un hijo que sigue cuando el que se arrancó ha terminado",
       "/bin/sh",
       {"-c", "cd " + comillas(juego / "v1") + " && { " + espera + " hijo & } ; exit 0"},
       "hijo",
       juego / "v1"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    const std::string& marca = caso.marca;
    ASSERT_EQ(texto(iniciar_programa(caso.programa, caso.argumentos, fuera)), "<arrancado>");
    ASSERT_TRUE(esperar_hasta([&] { return marcado(marca); }));
    EXPECT_EQ(uso(juego), usado(fs::canonical(caso.usada)));
    ReservaDeCarpeta reserva;
    EXPECT_TRUE(reserva.tomar(juego).has_value());
    EXPECT_EQ(uso(base_ / "dos"), "<libre>");
    escribir(marcas_ / ("fin-" + marca), "");
    EXPECT_TRUE(esperar_hasta([&] { return !carpeta_en_uso(juego); }));
  }

  // A working folder deleted under a program still counts at its old place.
  arrancar(juego / "v1", "borrada");
  const fs::path real = fs::canonical(juego / "v1");
  fs::remove_all(juego / "v1");
  EXPECT_EQ(uso(juego), usado(real));
}

TEST_F(ProgramasQueEsperan, MientrasSeRetieneUnaCarpetaNadaArrancaDesdeEllaNiDesdeLoQueLaContiene) {
  ReservaDeCarpeta reserva;
  ASSERT_EQ(reserva.tomar(base_ / "uno"), std::nullopt);
  const std::vector<std::pair<std::string, fs::path>> negadas = {
      {"dentro", base_ / "uno" / "v1"}, {"la misma", base_ / "uno"}, {"encima", base_}};
  for (const auto& [marca, carpeta] : negadas) {
    SCOPED_TRACE(marca);
    fs::create_directories(carpeta);
    EXPECT_EQ(texto(iniciar_programa(programa_, {marca}, carpeta)), ocupado);
  }
  EXPECT_EQ(uso(base_), "<libre>");

  // Beside the held folder a game starts.
  arrancar(base_ / "dos" / "v1", "al lado");
  EXPECT_EQ(uso(base_), usado(fs::canonical(base_ / "dos" / "v1")));

  // Two holds of one folder: it is free when both are gone. Taking another
  // folder lets go of the one held before.
  ReservaDeCarpeta otra;
  ASSERT_EQ(otra.tomar(base_ / "uno" / "v1"), std::nullopt);
  reserva.soltar();
  EXPECT_EQ(texto(iniciar_programa(programa_, {"aún retenida"}, base_ / "uno" / "v1")), ocupado);
  ASSERT_EQ(otra.tomar(carpeta_.ruta() / "otra"), std::nullopt);
  arrancar(base_ / "uno" / "v1", "libre");
  for (const auto& [marca, carpeta] : negadas) EXPECT_FALSE(marcado(marca)) << marca;
  EXPECT_FALSE(marcado("aún retenida"));
}

TEST_F(ProgramasQueEsperan, UnaReservaNoDetieneAlAbridor) {
  // An opener first on PATH that runs, like the game, until told to end; it
  // runs in the caller's working folder.
  const fs::path bin = carpeta_.ruta() / "bin";
  fs::copy_file(programa_, bin / "xdg-open");
  const char* antes = ::getenv("PATH");
  prueba::VariableTemporal path("PATH", bin.string() + ":" + (antes != nullptr ? antes : "/usr/bin:/bin"));
  const fs::path aqui = carpeta_.ruta() / "aquí";
  fs::create_directories(aqui);
  const fs::path de_antes = fs::current_path();
  fs::current_path(aqui);

  ReservaDeCarpeta reserva;
  ASSERT_EQ(reserva.tomar(aqui), std::nullopt);
  const Resultado<void> abierto = abrir_con_explorador("abierta");
  fs::current_path(de_antes);
  ASSERT_EQ(texto(abierto), "<arrancado>");
  ASSERT_TRUE(esperar_hasta([&] { return marcado("abierta"); }));
  // Once it runs, it uses that folder as any program would.
  EXPECT_EQ(uso(aqui), usado(fs::canonical(aqui)));
}

// A program finds its own file, also once that file was deleted under it
// (as an update replaces it), and its arguments exactly as it was given them.
TEST(ProgramaEnMarcha, SuFicheroYSusArgumentos) {
  prueba::CarpetaTemporal carpeta;
  const fs::path programa = carpeta.ruta() / "con espacio" / "en_marcha";
  fs::create_directories(programa.parent_path());
  fs::copy_file(EN_MARCHA, programa);
  const std::string real = fs::canonical(programa).string();
  for (const bool borrado : {false, true}) {
    SCOPED_TRACE(borrado ? "borrado" : "en su sitio");
    const std::vector<std::string> argumentos = {programa.string(), borrado ? programa.string() : "", "",
                                                 "dos palabras", "ñ"};
    std::string orden;
    std::string esperado = real + '\0';
    for (const std::string& a : argumentos) {
      orden += comillas(a) + " ";
      esperado += a + '\0';
    }
    EXPECT_EQ(prueba::salida_de(orden), esperado);
    EXPECT_EQ(fs::exists(programa), !borrado);
  }
}


// ---- the guard as a player asks it ----

bool es_root() { return ::geteuid() == 0; }

// A file's content and its three times, read without touching its access
// time (O_NOATIME: the file is this user's, or root reads it).
std::string huella(const fs::path& ruta) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  if (fd < 0) return std::string("no se puede abrir: ") + std::strerror(errno);
  struct stat datos {};
  std::string contenido;
  char trozo[65536];
  for (ssize_t n; (n = ::read(fd, trozo, sizeof trozo)) > 0;) contenido.append(trozo, static_cast<std::size_t>(n));
  const bool visto = ::fstat(fd, &datos) == 0;
  ::close(fd);
  if (!visto) return "sin datos";
  const auto t = [](const timespec& ts) { return std::to_string(ts.tv_sec) + "." + std::to_string(ts.tv_nsec); };
  return std::to_string(std::hash<std::string>()(contenido)) + ", a " + t(datos.st_atim) + ", m " +
         t(datos.st_mtim) + ", c " + t(datos.st_ctim);
}

// The programs a player meets, and the check, as an ordinary user runs them.
// Root reads every process's entries, which would hide what a player cannot
// read: under root the player is 65534 ("nobody") and the other user 65533,
// and the check runs in a program that has become the player (`mirar_como`);
// run as an ordinary user, that user is the player and the rows that need a
// second user are skipped. The game folder "uno" is the player's; its
// "bin/juego" is a copy of the program below, so running it executes a file
// of the folder.
class VistoPorElJugador : public ::testing::Test {
 protected:
  struct Programa {
    fs::path programa;
    std::vector<std::string> argumentos;  // besides its mark and its end
    fs::path carpeta;                     // its working folder
  };

  VistoPorElJugador() {
    const auto abierta = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(carpeta_.ruta(), abierta, fs::perm_options::replace);
    for (const fs::path& c : {bin_, juego_ / "v1", juego_ / "bin", fuera_, marcas_}) fs::create_directories(c);
    fs::permissions(marcas_, fs::perms::all, fs::perm_options::replace);
    fs::copy_file(PROGRAMA_QUE_ESPERA, espera_);
    fs::copy_file(MIRAR_COMO, mirar_);
    fs::copy_file(PROGRAMA_QUE_ESPERA, ejecutable_);
    escribir(juego_ / "v1" / "datos.pak", "datos");
    if (es_root()) {
      ::lchown(base_.c_str(), jugador_, jugador_);
      for (const auto& e : fs::recursive_directory_iterator(base_)) ::lchown(e.path().c_str(), jugador_, jugador_);
    }
  }
  ~VistoPorElJugador() override {
    for (const std::string& marca : marcas_puestas_) terminar(marca);
    esperar_hasta([&] { return !carpeta_en_uso(base_) && !carpeta_en_uso(bin_); });
  }

  // Starts `p` as `usuario` and waits until it is all set.
  void arrancar(const Programa& p, uid_t usuario, const std::string& marca) {
    std::vector<std::string> argumentos = p.argumentos;
    argumentos.insert(argumentos.end(), {"--marca", (marcas_ / marca).string(), "--hasta",
                                         (marcas_ / ("fin-" + marca)).string()});
    if (usuario != ::geteuid()) {
      argumentos.push_back("--usuario");
      argumentos.push_back(std::to_string(usuario));
    }
    marcas_puestas_.push_back(marca);
    ASSERT_EQ(texto(iniciar_programa(p.programa, argumentos, p.carpeta)), "<arrancado>");
    ASSERT_TRUE(esperar_hasta([&] { return fs::exists(marcas_ / marca); }));
  }
  void terminar(const std::string& marca) { escribir(marcas_ / ("fin-" + marca), ""); }

  // The check as the player runs it: "<libre>" or "{ruta} ({causa})".
  std::string mirar(const fs::path& carpeta) const {
    return prueba::salida_de(comillas(mirar_) + " " + std::to_string(jugador_) + " " + comillas(carpeta));
  }

  prueba::CarpetaTemporal carpeta_;
  const uid_t jugador_ = es_root() ? 65534 : ::geteuid();
  const std::optional<uid_t> otro_ = es_root() ? std::optional<uid_t>(65533) : std::nullopt;
  const fs::path bin_ = carpeta_.ruta() / "bin";
  const fs::path espera_ = bin_ / "espera";
  const fs::path mirar_ = bin_ / "mirar_como";
  const fs::path base_ = carpeta_.ruta() / "juegos";
  const fs::path juego_ = base_ / "uno";
  const fs::path ejecutable_ = juego_ / "bin" / "juego";
  const fs::path datos_ = juego_ / "v1" / "datos.pak";
  const fs::path fuera_ = carpeta_.ruta() / "fuera";
  const fs::path marcas_ = carpeta_.ruta() / "marcas";
  std::vector<std::string> marcas_puestas_;
};

TEST_F(VistoPorElJugador, UnProgramaQueNoSePuedeLeerCuentaPorLoQueElSistemaDiceATodos) {
  enum class Quien { jugador, otro };
  struct Caso {
    std::string nombre;
    Quien quien;
    Programa programa;
    std::string esperado;  // a path, or "<libre>"
  };
  const std::string juego = "juego";
  const std::vector<Caso> casos = {
      // The player's own program, made non-dumpable: the system shows its
      // entries to nobody but root.
      {"no volcable, que ejecuta un programa de la carpeta con otro nombre", Quien::jugador,
       {ejecutable_, {"--opaco", "--nombre", juego}, fuera_}, ejecutable_.string()},
      {"no volcable, que nombra en su línea un fichero de la carpeta", Quien::jugador,
       {espera_, {"--opaco", "--abrir", datos_.string()}, fuera_}, datos_.string()},
      {"no volcable y ajeno a la carpeta (un agente de claves)", Quien::jugador, {espera_, {"--opaco"}, fuera_},
       "<libre>"},
      // Only its other thread still shows what it uses.
      {"con su hilo principal terminado", Quien::jugador, {espera_, {"--sin-hilo-principal"}, juego_ / "v1"},
       (juego_ / "v1").string()},
      // Another user who may read and run the player's folder.
      {"de otro usuario, que nombra en su línea un fichero de la carpeta", Quien::otro,
       {espera_, {"--abrir", datos_.string()}, juego_ / "v1"}, datos_.string()},
      {"de otro usuario, que ejecuta un programa de la carpeta con otro nombre", Quien::otro,
       {ejecutable_, {"--nombre", juego}, fuera_}, ejecutable_.string()},
      {"de otro usuario, ajeno a la carpeta", Quien::otro, {espera_, {}, fuera_}, "<libre>"},
      // What the system tells nobody: another user's working folder, when
      // nothing else names the folder.
      {"de otro usuario, que solo trabaja en la carpeta (no se ve)", Quien::otro, {espera_, {}, juego_ / "v1"},
       "<libre>"},
  };
  int n = 0;
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    if (caso.quien == Quien::otro && !otro_) {
      std::cout << "[ SALTADO  ] " << caso.nombre << ": a second user needs a run as root\n";
      continue;
    }
    const std::string marca = "m" + std::to_string(++n);
    arrancar(caso.programa, caso.quien == Quien::jugador ? jugador_ : *otro_, marca);
    if (HasFatalFailure()) return;
    const std::string antes = huella(ejecutable_);
    EXPECT_EQ(mirar(juego_), caso.esperado == "<libre>" ? caso.esperado : usado(caso.esperado));
    EXPECT_EQ(mirar(base_ / "dos"), "<libre>");
    // The kernel's answer costs the file nothing: not its content, not its times.
    EXPECT_EQ(huella(ejecutable_), antes);
    terminar(marca);
    EXPECT_TRUE(esperar_hasta([&] { return mirar(juego_) == "<libre>"; }));
  }
}

// A bind mount of the games disk, or of one of the game's folders, shows the
// same folders under a second path: a game that runs from there runs from
// the player's folder all the same.
TEST_F(VistoPorElJugador, LaMismaCarpetaPorOtroCamino) {
  if (!es_root()) GTEST_SKIP() << "a bind mount needs root";
  struct Montaje {
    fs::path punto;
    bool hecho = false;
    Montaje(const fs::path& origen, fs::path p) : punto(std::move(p)) {
      fs::create_directories(punto);
      hecho = ::mount(origen.c_str(), punto.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~Montaje() {
      if (hecho) ::umount2(punto.c_str(), MNT_DETACH);
    }
  };
  const Montaje del_disco(base_, carpeta_.ruta() / "otro camino");
  const Montaje de_la_version(juego_ / "v1", carpeta_.ruta() / "solo la versión");
  if (!del_disco.hecho || !de_la_version.hecho) GTEST_SKIP() << "no bind mount on this machine: " << std::strerror(errno);
  const fs::path alli = del_disco.punto / "uno";
  const fs::path version = de_la_version.punto;
  struct Caso {
    std::string nombre;
    Programa programa;
    fs::path esperado;
  };
  const std::vector<Caso> casos = {
      {"su carpeta de trabajo", {espera_, {}, alli / "v1"}, alli / "v1"},
      {"un fichero abierto", {espera_, {"--abrir", (alli / "v1" / "datos.pak").string()}, fuera_},
       alli / "v1" / "datos.pak"},
      {"su ejecutable", {alli / "bin" / "juego", {}, fuera_}, alli / "bin" / "juego"},
      {"su carpeta de trabajo, montada sola", {espera_, {}, version}, version},
      {"un fichero abierto, montado solo", {espera_, {"--abrir", (version / "datos.pak").string()}, fuera_},
       version / "datos.pak"},
      // Only a descriptor of the folder itself, and nothing below it.
      {"la carpeta misma abierta por otro camino", {espera_, {"--abrir", alli.string()}, fuera_}, alli},
  };
  int n = 0;
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    const std::string marca = "m" + std::to_string(++n);
    arrancar(caso.programa, jugador_, marca);
    if (HasFatalFailure()) return;
    EXPECT_EQ(mirar(juego_), usado(caso.esperado));
    EXPECT_EQ(uso(juego_), usado(caso.esperado));  // root, by the same rule
    EXPECT_EQ(mirar(juego_ / "v2"), "<libre>");
    ReservaDeCarpeta reserva;
    EXPECT_TRUE(reserva.tomar(juego_).has_value());
    reserva.soltar();
    terminar(marca);
    EXPECT_TRUE(esperar_hasta([&] { return !carpeta_en_uso(juego_); }));
  }
}

// A sandboxed game: its build mounted at a path of its own in a mount
// namespace of its own, where it runs the build's program, which the next
// build shares by a hard link. The paths it shows are written from where it
// stands, and still name the build it runs from, not the next one.
TEST_F(VistoPorElJugador, UnJuegoEncerradoEnSusPropiosMontajes) {
  if (!es_root()) GTEST_SKIP() << "a mount namespace needs root";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare program";
  const fs::path v1 = juego_ / "v1";
  const fs::path v2 = juego_ / "v2";
  fs::create_directories(v1 / "bin");
  fs::create_directories(v2 / "bin");
  fs::copy_file(PROGRAMA_QUE_ESPERA, v1 / "bin" / "juego");
  fs::create_hard_link(v1 / "bin" / "juego", v2 / "bin" / "juego");
  ::lchown((v1 / "bin" / "juego").c_str(), jugador_, jugador_);
  const fs::path caja = carpeta_.ruta() / "caja";
  fs::create_directories(caja);
  const fs::path encerrar = bin_ / "encerrar.sh";
  escribir(encerrar, "#!/bin/sh\nmount --bind \"$1\" \"$2\" || exit 1\nshift 2\ncd /\nexec \"$@\"\n");
  fs::permissions(encerrar, fs::perms::owner_all, fs::perm_options::replace);
  arrancar({"/usr/bin/unshare",
            {"-m", "--propagation", "private", encerrar.string(), v1.string(), caja.string(), (caja / "bin/juego").string()},
            fuera_},
           jugador_, "encerrado");
  if (HasFatalFailure()) return;
  EXPECT_EQ(mirar(v1), usado(caja / "bin" / "juego"));
  EXPECT_EQ(uso(v1), usado(caja / "bin" / "juego"));
  EXPECT_EQ(mirar(v2), "<libre>");
  EXPECT_EQ(uso(v2), "<libre>");
}

// Where no process is kept from the check (root, alone with its own
// programs in a process table of their own, which it tells the check), every
// one was judged by its entries: nothing of the folder is opened for writing
// to ask the kernel, not even its programs. Without that word the table of a
// PID namespace inside another one may leave processes out, and the kernel
// is asked about the programs.
TEST(SinProcesosOcultos, NadaSeAbrePorEscrito) {
  if (!es_root()) GTEST_SKIP() << "an ordinary user cannot read every process";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare program";
  prueba::CarpetaTemporal carpeta;
  const fs::path juego = carpeta.ruta() / "uno" / "v1";
  fs::create_directories(juego / "bin");
  fs::copy_file(PROGRAMA_QUE_ESPERA, juego / "bin" / "juego");
  escribir(juego / "lanzar.sh", "#!/bin/sh\n");
  fs::permissions(juego / "lanzar.sh", fs::perms::owner_all, fs::perm_options::replace);
  const int vigia = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(vigia, 0);
  ASSERT_GE(::inotify_add_watch(vigia, (juego / "bin").c_str(), IN_CLOSE_WRITE), 0);
  ASSERT_GE(::inotify_add_watch(vigia, juego.c_str(), IN_CLOSE_WRITE), 0);
  const std::string mirar = "/usr/bin/unshare --pid --fork --mount-proc " + comillas(MIRAR_COMO) + " 0 " +
                            comillas(carpeta.ruta() / "uno");
  EXPECT_EQ(prueba::salida_de(mirar + " --sin-ocultos"), "<libre>");
  char eventos[4096];
  EXPECT_LT(::read(vigia, eventos, sizeof eventos), 0) << "a file of the folder was opened for writing";
  EXPECT_EQ(prueba::salida_de(mirar), "<libre>");
  EXPECT_GT(::read(vigia, eventos, sizeof eventos), 0) << "the programs were not asked about in a nested table";
  ::close(vigia);
}

}  // namespace
}  // namespace tovira::plataforma
