// The single-instance facility with real lock files and sockets in a
// temporary runtime folder; both copies live in this process.
#include "plataforma/ventana/instancia.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <future>
#include <thread>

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

TEST_F(InstanciaUnicaTest, SinCarpetaDeEjecucionUsaUnaPrivadaYRechazaUnaAjena) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string id = "vod.prueba.privada." + std::to_string(::getpid());
  const std::string privada = "/tmp/" + id + "-" + std::to_string(::getuid());
  fs::remove_all(privada);
  auto carpeta = carpeta_de_ejecucion(id);
  ASSERT_TRUE(carpeta.has_value()) << carpeta.error();
  EXPECT_EQ(*carpeta, privada);
  struct stat st {};
  ASSERT_EQ(::stat(privada.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(privada.c_str(), 0755);
  auto abierta = InstanciaUnica::reclamar(id, {});
  ASSERT_FALSE(abierta.has_value());
  EXPECT_EQ(abierta.error(), "la carpeta " + privada + " no es privada");
  fs::remove_all(privada);
}

TEST(EntregaDeEsteProceso, TraeLaLineaDeOrdenesYLaCarpeta) {
  Entrega e = entrega_de_este_proceso();
  ASSERT_FALSE(e.argumentos.empty());
  EXPECT_NE(e.argumentos[0].find("prueba_instancia"), std::string::npos);
  EXPECT_EQ(e.carpeta, fs::current_path().string());
}

}  // namespace
}  // namespace tovira::plataforma::escritorio
