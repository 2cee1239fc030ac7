// The single-instance facility with real lock files and sockets in a
// temporary runtime folder; both copies live in this process.
#include "plataforma/ventana/instancia.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <future>
#include <thread>

#include "comun/en_hijo.h"

namespace tovira::plataforma::escritorio {
namespace {

namespace fs = std::filesystem;

class InstanciaUnicaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char plantilla[] = "/tmp/instancia-XXXXXX";
    ASSERT_NE(::mkdtemp(plantilla), nullptr);
    carpeta_ = plantilla;
    const char* antes = std::getenv("XDG_RUNTIME_DIR");
    if (antes != nullptr) anterior_ = antes;
    ::setenv("XDG_RUNTIME_DIR", carpeta_.c_str(), 1);
  }
  void TearDown() override {
    if (anterior_) ::setenv("XDG_RUNTIME_DIR", anterior_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(carpeta_);
  }

  // Waits until the running copy's socket has a connection to accept.
  static std::optional<Entrega> atender_cuando_llegue(InstanciaUnica& primera) {
    pollfd p{primera.descriptor(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return std::nullopt;
    return primera.atender();
  }

  std::string carpeta_;
  std::optional<std::string> anterior_;
};

TEST_F(InstanciaUnicaTest, LaSegundaCopiaEntregaSuArranqueALaPrimera) {
  const std::string id = "vod.prueba.instancia";
  auto primera = InstanciaUnica::reclamar(id, {{"lanzador"}, "/"});
  ASSERT_TRUE(primera.has_value()) << primera.error();
  EXPECT_EQ(primera->papel(), Papel::primera);
  EXPECT_GE(primera->descriptor(), 0);
  EXPECT_FALSE(primera->atender().has_value());  // nobody is waiting

  const Entrega segunda_entrega{{"/usr/bin/lanzador", "--algo", "", "espacio y ñ"}, "/home/alguien"};
  for (int vez = 0; vez < 2; ++vez) {
    SCOPED_TRACE(vez);
    auto segunda = std::async(std::launch::async, [&] { return InstanciaUnica::reclamar(id, segunda_entrega); });
    auto recibida = atender_cuando_llegue(*primera);
    auto resultado = segunda.get();
    ASSERT_TRUE(resultado.has_value()) << resultado.error();
    EXPECT_EQ(resultado->papel(), Papel::segunda);
    EXPECT_EQ(resultado->descriptor(), -1);
    EXPECT_EQ(recibida, segunda_entrega);
  }
}

TEST_F(InstanciaUnicaTest, TrasTerminarLaPrimeraOtraTomaElRelevo) {
  const std::string id = "vod.prueba.relevo";
  {
    auto primera = InstanciaUnica::reclamar(id, {});
    ASSERT_TRUE(primera.has_value()) << primera.error();
  }
  // A socket file left behind (as after a crash) does not stand in the way.
  ASSERT_TRUE(fs::exists(carpeta_ + "/" + id + ".lock"));
  { std::ofstream resto(carpeta_ + "/" + id + ".sock"); }
  auto nueva = InstanciaUnica::reclamar(id, {});
  ASSERT_TRUE(nueva.has_value()) << nueva.error();
  EXPECT_EQ(nueva->papel(), Papel::primera);
  struct stat st {};
  ASSERT_EQ(::stat((carpeta_ + "/" + id + ".sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(InstanciaUnicaTest, UnMensajeMalFormadoNoLlegaYElSiguienteSi) {
  const std::string id = "vod.prueba.basura";
  auto primera = InstanciaUnica::reclamar(id, {});
  ASSERT_TRUE(primera.has_value()) << primera.error();
  const std::string ruta = carpeta_ + "/" + id + ".sock";
  for (std::string basura : {std::string(), std::string("sin-final")}) {
    SCOPED_TRACE(basura);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un d{};
    d.sun_family = AF_UNIX;
    std::strcpy(d.sun_path, ruta.c_str());
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&d), sizeof d), 0);
    ASSERT_EQ(::write(s, basura.data(), basura.size()), static_cast<ssize_t>(basura.size()));
    ::shutdown(s, SHUT_WR);
    EXPECT_FALSE(atender_cuando_llegue(*primera).has_value());
    ::close(s);
  }
  auto segunda = std::async(std::launch::async, [&] { return InstanciaUnica::reclamar(id, {{"x"}, "/"}); });
  auto recibida = atender_cuando_llegue(*primera);
  ASSERT_TRUE(segunda.get().has_value());
  EXPECT_EQ(recibida, (Entrega{{"x"}, "/"}));
}

// Connects to the running copy's socket as a bare client.
int conectar(const std::string& ruta) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un d{};
  d.sun_family = AF_UNIX;
  std::strcpy(d.sun_path, ruta.c_str());
  if (::connect(s, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A hand-over that trickles in holds nothing up: each read takes what is
// there and says whether more is to come, and the blocking form gives up at
// its one overall deadline while the peer still trickles.
TEST_F(InstanciaUnicaTest, UnaEntregaQueLlegaPocoAPocoNoDetieneANadie) {
  const std::string id = "vod.prueba.goteo";
  auto primera = InstanciaUnica::reclamar(id, {});
  ASSERT_TRUE(primera.has_value()) << primera.error();
  const std::string ruta = carpeta_ + "/" + id + ".sock";

  const int s = conectar(ruta);
  ASSERT_GE(s, 0);
  pollfd p{primera->descriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  auto camino = primera->aceptar();
  ASSERT_TRUE(camino.has_value());
  EXPECT_EQ(camino->leer(), EntregaEnCamino::Paso::sigue);  // nothing yet, and no wait for it
  const std::string mensaje("/home/alguien\0lanzador\0--algo\0", 30);
  for (const char c : mensaje) {
    ASSERT_EQ(::send(s, &c, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(camino->leer(), EntregaEnCamino::Paso::sigue);
  }
  ::shutdown(s, SHUT_WR);
  pollfd q{camino->descriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 10000), 1);
  ASSERT_EQ(camino->leer(), EntregaEnCamino::Paso::lista);
  EXPECT_EQ(camino->tomar(), (Entrega{{"lanzador", "--algo"}, "/home/alguien"}));
  char acuse = 0;
  EXPECT_EQ(::recv(s, &acuse, 1, 0), 1);
  ::close(s);

  // A peer that sends a byte every 50 ms for up to 20 s.
  std::atomic<bool> parar{false}, acabado{false};
  std::thread goteo([&] {
    const int g = conectar(ruta);
    for (int i = 0; g >= 0 && i < 400 && !parar; ++i) {
      if (::send(g, "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    acabado = true;
    if (g >= 0) ::close(g);
  });
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_FALSE(primera->atender(std::chrono::milliseconds(300)).has_value());
  EXPECT_FALSE(acabado.load());
  parar = true;
  goteo.join();
}

// The runtime folder as a player meets it, whoever else uses the machine:
// always one only the player has and can have made. Under root the player is
// 65534 and the other account 65533, and the folder is asked for in a child
// that has become the player; as an ordinary user the rows that need another
// account are skipped.
TEST_F(InstanciaUnicaTest, LaCarpetaDeEjecucionEsSiempreUnaPrivadaDelJugador) {
  const bool root = ::geteuid() == 0;
  const uid_t jugador = root ? 65534 : ::geteuid();
  const std::string id = "vod.prueba.privada." + std::to_string(::getpid());
  const std::string en_tmp = "/tmp/" + id + "-" + std::to_string(jugador);
  const fs::path casa = fs::path(carpeta_) / "casa";
  const fs::path suya = fs::path(carpeta_) / "suya";
  const fs::path compartida = fs::path(carpeta_) / "compartida";
  fs::permissions(carpeta_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  for (const fs::path& c : {casa, suya, compartida}) fs::create_directories(c);
  ::chmod(suya.c_str(), 0700);
  ::chmod(compartida.c_str(), 01777);
  if (root) {
    ::chown(casa.c_str(), jugador, jugador);
    ::chown(suya.c_str(), jugador, jugador);
  }
  const std::string en_cache = casa.string() + "/.cache/" + id + "-" + std::to_string(jugador);

  // The folder the player's launcher gets, or its failure.
  auto pedir = [&](const std::optional<std::string>& xdg) {
    return prueba::en_hijo(
        [&] {
          if (xdg) ::setenv("XDG_RUNTIME_DIR", xdg->c_str(), 1);
          else ::unsetenv("XDG_RUNTIME_DIR");
          ::setenv("HOME", casa.c_str(), 1);
          ::unsetenv("XDG_CACHE_HOME");
          const auto carpeta = carpeta_de_ejecucion(id);
          return carpeta ? *carpeta : "fallo: " + carpeta.error();
        },
        jugador);
  };
  struct Caso {
    const char* nombre;
    std::optional<std::string> xdg;
    std::function<void()> antes;  // plants what the row needs in /tmp
    std::string carpeta;
    bool otra_cuenta = false;
  };
  const auto nada = [] {};
  const Caso casos[] = {
      {"sin carpeta de la sesión", std::nullopt, nada, en_tmp},
      {"la de la sesión, suya y privada", suya.string(), nada, suya.string()},
      {"la de la sesión, abierta a todos", compartida.string(), nada, en_tmp},
      {"la de la sesión, que no está", (fs::path(carpeta_) / "no").string(), nada, en_tmp},
      {"la de /tmp, suya pero abierta", std::nullopt,
       [&] {
         fs::create_directory(en_tmp);
         ::chmod(en_tmp.c_str(), 0755);
         if (root) ::chown(en_tmp.c_str(), jugador, jugador);
       },
       en_cache},
      {"la de /tmp, hecha antes por otra cuenta", std::nullopt,
       [&] {
         fs::create_directory(en_tmp);
         ::chmod(en_tmp.c_str(), 0700);
         ::chown(en_tmp.c_str(), 65533, 65533);
       },
       en_cache, true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    if (c.otra_cuenta && !root) continue;
    fs::remove_all(en_tmp);
    c.antes();
    EXPECT_EQ(pedir(c.xdg), c.carpeta);
    struct stat st {};
    ASSERT_EQ(::lstat(c.carpeta.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, jugador);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  fs::remove_all(en_tmp);
}

TEST(EntregaDeEsteProceso, TraeLaLineaDeOrdenesYLaCarpeta) {
  Entrega e = entrega_de_este_proceso();
  ASSERT_FALSE(e.argumentos.empty());
  EXPECT_NE(e.argumentos[0].find("prueba_instancia"), std::string::npos);
  EXPECT_EQ(e.carpeta, fs::current_path().string());
}

}  // namespace
}  // namespace tovira::plataforma::escritorio
