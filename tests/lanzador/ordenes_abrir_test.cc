// jugar, abrir_web and abrir_carpeta: handing a game, a page or a folder over
// to the system.
#include "lanzador/ordenes.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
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
    std::string texto = prueba::leer(salida_);
    const std::string marca = "SigIgn:\t";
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
  EXPECT_FALSE(fs::exists(version / "hecho"));  // no shell ran the arguments
  EXPECT_EQ(l_.aplicacion().principal->minimizada.load(), 1);
  // Only the catalogue was fetched, no version document.
  EXPECT_EQ(l_.servidor().solicitudes().size(), 1u);
  EXPECT_EQ(l_.servidor().solicitudes(prueba::ruta_catalogo).size(), 1u);
}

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
  fs::permissions(version / "bin/juego.sh", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EXPECT_EQ(l_.llamar("jugar", R"({"id":"uno"})"),
            rechazada("no se puede abrir " + (version / "bin/juego.sh").string() + ": Permission denied"));

  // Installed on disk but gone from the catalogue.
  instalar(Lanzador::indice("otro", 4, {l_.fichero("bin/juego.sh", guion_), l_.fichero("datos.pak", "datos")}));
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
  fs::current_path(l_.temporal());
  ::setenv("TOVIRA_RAIZ", "juegos", 1);
  const Contestacion c = l_.llamar("jugar", R"({"id":"uno"})");
  fs::current_path(antes);
  EXPECT_EQ(c, resuelta("null"));
  ASSERT_TRUE(prueba::esperar_hasta([&] { return fs::exists(salida_); }));
  EXPECT_EQ(salida(), salida_esperada(version));
}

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
  const std::string guardado = antes != nullptr ? antes : "";
  ::setenv("PATH", vacia.ruta().c_str(), 1);
  const Contestacion c = l.llamar("abrir_web", R"({"url":"https://example.com/"})");
  ::setenv("PATH", guardado.c_str(), 1);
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
  prueba::escribir(l.raiz() / "tres", "un fichero, no una carpeta");
  const Contestacion c = l.llamar("abrir_carpeta", R"({"id":"tres"})");
  EXPECT_EQ(c, rechazada(std::make_error_code(std::errc::not_a_directory).message()));
  EXPECT_EQ(abridor.cuantos(), 0u);
  EXPECT_TRUE(l.servidor().solicitudes().empty());
}

}  // namespace
}  // namespace tovira
