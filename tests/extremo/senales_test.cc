// The console install test of the real program when its writes fail: a
// standard output whose reader has gone, and a file size limit. Either used
// to kill the program with a signal in the middle of the install.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extremo/escenario.h"
#include "instalar/descarga.h"

namespace tovira::prueba {
namespace {

namespace fs = std::filesystem;

const std::string ejecutable = "selmora.sh";

// How the child's standard output and limits differ from a plain run.
struct Condiciones {
  bool salida_sin_lector = false;                 // a pipe whose read end is closed
  std::optional<rlim_t> limite_de_ficheros;       // RLIMIT_FSIZE in bytes
};

// Runs `l` as Proceso does, but with its standard output and file size limit
// as `condiciones` say (standard output goes to `l.salida` otherwise). Waits
// up to two minutes; a child still running then is killed.
Ejecucion ejecutar_en(const Lanzamiento& l, const Condiciones& condiciones) {
  std::vector<std::string> argumentos = l.argumentos, entorno = l.entorno;
  std::vector<char*> argv, envp;
  for (std::string& a : argumentos) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : entorno) envp.push_back(e.data());
  envp.push_back(nullptr);

  int salida = -1;
  if (condiciones.salida_sin_lector) {
    int tubo[2];
    if (::pipe2(tubo, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    ::close(tubo[0]);  // nobody will ever read: the first write meets a closed pipe
    salida = tubo[1];
  } else {
    salida = ::open(l.salida.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  const int error = ::open(l.error.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int entrada = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (salida < 0 || error < 0 || entrada < 0) throw std::runtime_error("no se pueden preparar las salidas");

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls until exec. This test process may ignore
    // SIGPIPE itself (its in-process helpers do); the child starts as a shell
    // would start it.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    if (condiciones.limite_de_ficheros) {
      const rlimit limite{*condiciones.limite_de_ficheros, *condiciones.limite_de_ficheros};
      if (::setrlimit(RLIMIT_FSIZE, &limite) != 0) ::_exit(126);
    }
    if (::dup2(entrada, 0) < 0 || ::dup2(salida, 1) < 0 || ::dup2(error, 2) < 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  for (int fd : {salida, error, entrada}) ::close(fd);

  Ejecucion e;
  int estado = 0;
  const auto fin = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  pid_t r = 0;
  while ((r = ::waitpid(pid, &estado, WNOHANG)) == 0 && std::chrono::steady_clock::now() < fin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (r == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &estado, 0);
  }
  e.final = WIFSIGNALED(estado) ? Final{true, WTERMSIG(estado)} : Final{false, WEXITSTATUS(estado)};
  if (!condiciones.salida_sin_lector) e.salida = leer(l.salida);
  e.error = leer(l.error);
  return e;
}

class EscrituraFallida : public Escenario {
 protected:
  void SetUp() override {
    publicado_ = publicar_selmora({{ejecutable, "#!/bin/sh\necho \"World of Selmora\"\n"},
                                   {"datos/mundo.pak", datos_de_relleno(3'500'000, 1)},
                                   {"datos/poco.txt", "poco"}},
                                  ejecutable);
    arrancar_servidor();
  }
  Ejecucion instalar(const Condiciones& condiciones) {
    return ejecutar_en(lanzamiento({"--prueba-instalar"}, "escritura-" + std::to_string(++ejecuciones_)), condiciones);
  }
  publicar::Publicado publicado_;
  int ejecuciones_ = 0;
};

TEST_F(EscrituraFallida, SinLectorDeLaSalidaLaPruebaTerminaConSuError) {
  // No signal ends the run: the first line cannot be written, and the test
  // stops with that failure before it installs anything.
  const Ejecucion e = instalar({.salida_sin_lector = true});
  ASSERT_FALSE(e.final.por_senal) << describir(e.final) << "\n" << e.error;
  EXPECT_EQ(e.final.codigo, 1) << e.error;
  EXPECT_EQ(e.error, "ERROR: no se puede escribir en la salida: Broken pipe\n");
  EXPECT_FALSE(fs::exists(raiz() / "selmora" / "instalado.json"));
}

TEST_F(EscrituraFallida, ConLimiteDeTamanoLaInstalacionFallaConSuError) {
  // Smaller than the big file, larger than every output of the run.
  const Ejecucion e = instalar({.limite_de_ficheros = rlim_t{1} << 20});
  ASSERT_FALSE(e.final.por_senal) << describir(e.final) << "\n" << e.error;
  EXPECT_EQ(e.final.codigo, 1);
  // The write past the limit fails with EFBIG and the engine's own text.
  const auto mundo = std::find_if(publicado_.indice.ficheros.begin(), publicado_.indice.ficheros.end(),
                                  [](const Fichero& f) { return f.ruta == "datos/mundo.pak"; });
  ASSERT_NE(mundo, publicado_.indice.ficheros.end());
  EXPECT_EQ(e.error, "ERROR: no se puede escribir en " +
                         ruta_de_parcial(raiz() / "selmora" / "v3.parcial", mundo->sha256).string() +
                         ": File too large\n");
  // The first line came before the install; «instalada» never does.
  EXPECT_TRUE(e.salida.starts_with("World of Selmora nada → 3 (3 ficheros) en ")) << e.salida;
  EXPECT_EQ(e.salida.find("instalada la"), std::string::npos) << e.salida;
  EXPECT_FALSE(fs::exists(raiz() / "selmora" / "instalado.json"));
}

}  // namespace
}  // namespace tovira::prueba
