#include "actualizar/actualizador.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <thread>

#include <memory>
#include <mutex>

#include "actualizar/actualizador_prueba.h"
#include "comun/carpeta_temporal.h"
#include "plataforma/plataforma.h"
#include "comun/en_hijo.h"
#include "plataforma/entorno_temporal.h"

namespace tovira::actualizar {
namespace {

TEST_F(Actualizador_, ComprobarLeeElDocumento) {
  const std::string firma = prueba::a_base64(firmante_->firmar(paquete_nuevo_));
  const json entrada = {{"url", "/paquetes/tovira-0.2.0"}, {"signature", firma}};
  const std::string paquete = servidor_.direccion("/paquetes/tovira-0.2.0");
  const std::string arquitectura = std::string(plataforma::nombre_plataforma) + "-x86_64";
  struct Caso {
    const char* nombre;
    json doc;
    std::optional<std::string> nueva;  // nothing: no update
    std::optional<std::string> notas;
    std::string paquete = "";
  };
  const Caso casos[] = {
      {"la misma versión", documento("0.1.3"), std::nullopt, std::nullopt},
      {"una versión anterior", documento("0.1.2"), std::nullopt, std::nullopt},
      {"una previa de la misma versión", documento("0.1.3-rc.1"), std::nullopt, std::nullopt},
      {"una versión nueva con notas", documento("0.2.0"), "0.2.0", "Novedades de la 0.2.0", paquete},
      {"una previa de la siguiente", documento("0.1.4-rc.1"), "0.1.4-rc.1", "Novedades de la 0.1.4-rc.1", paquete},
      {"sin notas", {{"version", "v1.0.0"}, {"platforms", {{"linux", entrada}}}}, "v1.0.0", std::nullopt, paquete},
      {"versión como name, paquete en otro sitio",
       {{"name", "0.2.0"},
        {"notes", nullptr},
        {"platforms", {{"linux", {{"url", "https://otro.example/t"}, {"signature", firma}}}}}},
       "0.2.0", std::nullopt, "https://otro.example/t"},
      {"la entrada del procesador primero",
       {{"version", "0.2.0"},
        {"platforms", {{"linux", {{"url", "/otro"}, {"signature", firma}}}, {arquitectura, entrada}}},
        {"extra", {1, 2}}},
       "0.2.0", std::nullopt, paquete},
  };
  auto act = Actualizador::crear(ajustes());
  ASSERT_TRUE(act.has_value()) << act.error();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
#if !defined(__x86_64__)
    if (std::string_view(c.nombre) == "la entrada del procesador primero") continue;
#endif
    publicar(c.doc);
    const auto hay = act->comprobar();
    ASSERT_TRUE(hay.has_value()) << hay.error();
    ASSERT_EQ(hay->has_value(), c.nueva.has_value());
    if (!c.nueva) continue;
    EXPECT_EQ((*hay)->version, *c.nueva);
    EXPECT_EQ((*hay)->notas, c.notas);
    EXPECT_EQ((*hay)->paquete.texto(), c.paquete);
  }
}

TEST_F(Actualizador_, ComprobarFallaConTextoClaro) {
  auto act = Actualizador::crear(ajustes());
  ASSERT_TRUE(act.has_value()) << act.error();
  const std::string no_valido = "el documento de actualización no es válido: ";
  const std::string sin_paquete =
      "no hay paquete para " + std::string(plataforma::nombre_plataforma) + " en el documento de actualización";
  struct Caso {
    const char* nombre;
    std::string cuerpo;
    std::string texto;
  };
  const Caso casos[] = {
      {"no es JSON", "{\"version\":", no_valido + "no es JSON"},
      {"no es un objeto", "[\"0.2.0\"]", no_valido + "no es un objeto"},
      {"sin versión", R"({"notes":"x"})", no_valido + "falta «version»"},
      {"versión mala", R"({"version":"dos"})", no_valido + "versión no válida: «dos»"},
      {"notas de otro tipo", R"({"version":"0.2.0","notes":5,"url":"/p","signature":"s"})",
       no_valido + "«notes» no es un texto"},
      {"sin paquete", R"({"version":"0.2.0","platforms":{"linux":{}}})", no_valido + "falta «url»"},
      {"sin firma", R"({"version":"0.2.0","platforms":{"linux":{"url":"/p"}}})", no_valido + "falta «signature»"},
      {"otra plataforma", R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"/p","signature":"s"}}})",
       sin_paquete},
      // The top-level form names the one package every system shares, which
      // is no program of this one.
      {"sin plataformas", R"({"version":"0.2.0","url":"/p","signature":"s"})", sin_paquete},
      {"paquete por http", R"({"version":"0.2.0","platforms":{"linux":{"url":"http://127.0.0.1:9/p","signature":"s"}}})",
       no_valido + "«url» no es https: http://127.0.0.1:9/p"},
      {"paquete relativo a un documento por http", "", no_valido + "«url» no es https: "},
  };
  // A document served over plain http whose package address is relative.
  prueba::ServidorPrueba claro;
  claro.poner_cuerpo(std::string(ruta_documento),
                     R"({"version":"0.2.0","platforms":{"linux":{"url":"/p","signature":"s"}}})");
  auto act_claro = Actualizador::crear(ajustes({claro.direccion(ruta_documento)}));
  ASSERT_TRUE(act_claro.has_value());
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const bool por_claro = c.cuerpo.empty();
    if (!por_claro) servidor_.poner_cuerpo(std::string(ruta_documento), c.cuerpo);
    const auto hay = (por_claro ? act_claro : act)->comprobar();
    ASSERT_FALSE(hay.has_value());
    EXPECT_TRUE(hay.error().starts_with(c.texto)) << hay.error();
    if (!por_claro) {
      EXPECT_EQ(hay.error(), c.texto);
    }
  }

  servidor_.fijar(std::string(ruta_documento), {.estado = 404});
  EXPECT_EQ(act->comprobar().error(), std::string(ruta_documento) + " contesta 404");
}

TEST_F(Actualizador_, PruebaLasDireccionesEnOrden) {
  publicar(documento("0.2.0"));
  auto act = Actualizador::crear(ajustes({servidor_.direccion("/caida.json"), servidor_.direccion(ruta_documento)}));
  ASSERT_TRUE(act.has_value());
  const auto hay = act->comprobar();
  ASSERT_TRUE(hay.has_value()) << hay.error();
  ASSERT_TRUE(hay->has_value());
  EXPECT_EQ((*hay)->version, "0.2.0");
  EXPECT_EQ(servidor_.solicitudes(ruta_documento)[0].cabecera("Cache-Control"), "no-cache");
}

TEST_F(Actualizador_, CrearRechazaAjustesMalos) {
  auto sin_direccion = ajustes();
  sin_direccion.direcciones.clear();
  auto mala_clave = ajustes();
  mala_clave.clave_publica = prueba::a_base64("untrusted comment: x\nRWQ=\n");
  auto mala_version = ajustes();
  mala_version.version = "0.1";
  const std::pair<Ajustes, std::string> casos[] = {
      {sin_direccion, "el actualizador no tiene dirección"},
      {mala_clave, "la clave pública no es una clave minisign"},
      {mala_version, "versión no válida: «0.1»"},
  };
  for (const auto& [a, texto] : casos) {
    SCOPED_TRACE(texto);
    const auto act = Actualizador::crear(a);
    ASSERT_FALSE(act.has_value());
    EXPECT_EQ(act.error(), texto);
  }

  // The configuration's "updater" object, as start-up hands it over.
  const nlohmann::ordered_json updater = {{"endpoints", {servidor_.direccion(ruta_documento)}},
                                          {"pubkey", firmante_->clave_publica_base64()},
                                          {"windows", {{"installMode", "passive"}}}};
  const auto leidos = ajustes_de_configuracion(updater);
  ASSERT_TRUE(leidos.has_value()) << leidos.error();
  EXPECT_EQ(leidos->direcciones.at(0).texto(), servidor_.direccion(ruta_documento));
  EXPECT_TRUE(Actualizador::crear(*leidos).has_value());
  EXPECT_EQ(ajustes_de_configuracion({{"endpoints", {1}}, {"pubkey", "x"}}).error(),
            "ajustes del actualizador no válidos: «endpoints» lleva algo que no es un texto");
  EXPECT_EQ(ajustes_de_configuracion({{"endpoints", json::array()}}).error(),
            "ajustes del actualizador no válidos: «pubkey» no es un texto");
}

// The install writes beside the program and renames over it: a process that
// still has the old file open keeps reading the old program.
TEST_F(Actualizador_, InstalarReemplazaPorRenombre) {
  const int abierto = ::open(programa_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(abierto, 0);
  const auto instalado = instalar_programa(programa_, paquete_nuevo_);
  ASSERT_TRUE(instalado.has_value()) << instalado.error();
  EXPECT_EQ(instalado->programa, programa_);
  EXPECT_EQ(prueba::leer(programa_), paquete_nuevo_);
  EXPECT_EQ(fs::status(programa_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // The old program keeps its second name until the new one has started.
  EXPECT_EQ(instalado->anterior, anterior());
  EXPECT_EQ(sobrantes(), std::vector<std::string>{".tovira.anterior"});
  EXPECT_EQ(prueba::leer(anterior()), programa_viejo);
  char viejo[64] = {};
  EXPECT_EQ(::pread(abierto, viejo, sizeof viejo, 0), static_cast<ssize_t>(programa_viejo.size()));
  EXPECT_EQ(std::string(viejo), programa_viejo);
  ::close(abierto);

  const fs::path sin_carpeta = carpeta_.ruta() / "no-existe" / "tovira";
  const auto fallido = instalar_programa(sin_carpeta, paquete_nuevo_);
  ASSERT_FALSE(fallido.has_value());
  EXPECT_EQ(fallido.error(), "no se puede instalar " + sin_carpeta.string() + ": No such file or directory");
  // A rename that fails (the target is a folder that is not empty) leaves no
  // temporary file behind.
  fs::create_directories(carpeta_.ruta() / "carpeta" / "dentro");
  EXPECT_FALSE(instalar_programa(carpeta_.ruta() / "carpeta", paquete_nuevo_).has_value());
  EXPECT_EQ(sobrantes(), (std::vector<std::string>{".tovira.anterior", "carpeta"}));
}

// The new program file keeps the old one's permission bits.
TEST_F(Actualizador_, InstalarConservaElModo) {
  for (const mode_t modo : {0750, 0700, 0555}) {
    SCOPED_TRACE(modo);
    ASSERT_EQ(::chmod(programa_.c_str(), modo), 0);
    ASSERT_TRUE(instalar_programa(programa_, paquete_nuevo_).has_value());
    struct stat datos {};
    ASSERT_EQ(::stat(programa_.c_str(), &datos), 0);
    EXPECT_EQ(datos.st_mode & 07777, modo);
  }
  // No old file: the usual mode of a program.
  const fs::path nuevo = carpeta_.ruta() / "otro";
  ASSERT_TRUE(instalar_programa(nuevo, paquete_nuevo_).has_value());
  EXPECT_EQ(fs::status(nuevo).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

// What an install killed before its rename left beside the program goes on
// the next start: only regular files of that exact name, not held by an
// install under way, and never what a link points to.
TEST_F(Actualizador_, QuitaLosTemporalesDeUnaInstalacionCortada) {
  const fs::path fuera = carpeta_.ruta() / "fuera";
  fs::create_directories(fuera);
  prueba::escribir(fuera / "ajeno", "ajeno");
  const fs::path otra = carpeta_.ruta() / "otra";
  fs::create_directories(otra);
  prueba::escribir(otra / ".tovira.nuevo-Ab12Cd", "de otra carpeta");
  struct Caso {
    std::string nombre;
    std::function<void(const fs::path&)> hacer;
    bool queda;
  };
  const auto fichero = [](const fs::path& p) { prueba::escribir(p, "a medias"); };
  const std::vector<Caso> casos = {
      {".tovira.nuevo-Ab12Cd", fichero, false},
      {".tovira.nuevo-XXXXXX", fichero, false},
      {".tovira.nuevo-000000", [](const fs::path& p) { prueba::escribir(p, ""); }, false},
      {".tovira.nuevo-Ab12C", fichero, true},    // five characters
      {".tovira.nuevo-Ab12Cde", fichero, true},  // seven
      {".tovira.nuevo-Ab_2Cd", fichero, true},   // not mkostemp's alphabet
      {"tovira.nuevo-Ab12Cd", fichero, true},
      {".otro.nuevo-Ab12Cd", fichero, true},
      {".tovira.nuevo-Enlace", [&](const fs::path& p) { fs::create_symlink(fuera / "ajeno", p); }, true},
      {".tovira.nuevo-Carpet", [](const fs::path& p) { fs::create_directories(p / "dentro"); }, true},
      {".tovira.nuevo-Fifo00", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, true},
      // The old program of the last update: the program that runs has started.
      {".tovira.anterior", fichero, false},
      {".tovira.anterior-", fichero, true},
      {".otro.anterior", fichero, true},
  };
  for (const Caso& c : casos) c.hacer(carpeta_.ruta() / c.nombre);
  // An install under way holds its temporary file locked.
  const fs::path en_curso = carpeta_.ruta() / ".tovira.nuevo-Curso1";
  const int fd = ::open(en_curso.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  quitar_temporales_viejos(programa_);
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(fs::exists(fs::symlink_status(carpeta_.ruta() / c.nombre)), c.queda);
  }
  EXPECT_TRUE(fs::exists(en_curso));
  ::close(fd);
  EXPECT_EQ(prueba::leer(fuera / "ajeno"), "ajeno");
  EXPECT_TRUE(fs::exists(otra / ".tovira.nuevo-Ab12Cd"));
  EXPECT_EQ(prueba::leer(programa_), programa_viejo);
  // Once the install is gone, its file is a leftover too.
  quitar_temporales_viejos(programa_);
  EXPECT_FALSE(fs::exists(en_curso));
}

TEST_F(Actualizador_, DescargaAvisaDeCadaTrozoYDelFinal) {
  const std::string& grande = paquete_nuevo_;
  ASSERT_GT(grande.size(), 3 * 4096u);
  servidor_.fijar("/paquetes/tovira-0.2.0", {.trozo = 4096});
  publicar(documento("0.2.0", firmante_->firmar(grande)));
  auto act = Actualizador::crear(ajustes());
  ASSERT_TRUE(act.has_value());
  const auto hay = act->comprobar();
  ASSERT_TRUE(hay.has_value() && hay->has_value());
  std::size_t recibido = 0, trozos = 0, finales = 0;
  std::optional<std::uint64_t> anunciado;
  const auto instalado = act->descargar_e_instalar(
      **hay,
      [&](std::size_t trozo, std::optional<std::uint64_t> total) {
        recibido += trozo;
        ++trozos;
        anunciado = total;
        EXPECT_EQ(finales, 0u);
      },
      [&] { ++finales; });
  ASSERT_TRUE(instalado.has_value()) << instalado.error();
  EXPECT_EQ(recibido, grande.size());
  EXPECT_GT(trozos, 1u);
  EXPECT_EQ(anunciado, grande.size());
  EXPECT_EQ(finales, 1u);
  EXPECT_EQ(prueba::leer(programa_), grande);
  EXPECT_EQ(reinicios(), 0u);  // the restart is the caller's step
}

// What is installed is what was signed: the package's own version note must
// name the version the document announces, newer than the one running, in a
// program for this machine. The signature alone does not make a package fit.
TEST_F(Actualizador_, SoloSeInstalaUnProgramaNuevoParaEstaMaquinaQueDiceLaVersionAnunciada) {
  const std::string windows = "MZ\x90\x00 un instalador de otro sistema";
  std::string otro_procesador = paquete_de("0.2.0");
  otro_procesador[18] = static_cast<char>(0xf3);  // e_machine: RISC-V
  struct Caso {
    const char* nombre;
    std::string anunciada;
    std::string paquete;
    std::string texto;  // "": installed
  };
  const Caso casos[] = {
      {"un programa viejo anunciado como nuevo", "9.9.9", paquete_de("0.1.2"),
       "el paquete es la versión 0.1.2 y el documento anuncia la 9.9.9"},
      {"un documento más nuevo que su paquete", "9.9.9", paquete_de("0.1.3"),
       "el paquete es la versión 0.1.3 y el documento anuncia la 9.9.9"},
      {"un documento más viejo que su paquete", "0.2.0", paquete_de("0.3.0"),
       "el paquete es la versión 0.3.0 y el documento anuncia la 0.2.0"},
      {"la versión en marcha dicha por los dos", "0.1.3-rc.1", paquete_de("0.1.3-rc.1"), ""},
      {"un programa de Windows", "0.2.0", windows, "el paquete no es un programa para " + nombre_de_esta_maquina()},
      {"un programa de otro procesador", "0.2.0", otro_procesador,
       "el paquete no es un programa para " + nombre_de_esta_maquina()},
      {"la versión anunciada con su v", "v0.2.0", paquete_de("0.2.0"), ""},
  };
  auto ajustes_de_la_prueba = ajustes();
  // Running a later prerelease makes the one before it an older build.
  ajustes_de_la_prueba.version = "0.1.2";
  auto act = Actualizador::crear(ajustes_de_la_prueba);
  ASSERT_TRUE(act.has_value()) << act.error();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    prueba::escribir(programa_, programa_viejo);
    fs::remove(anterior());
    servidor_.poner_cuerpo("/paquetes/tovira-0.2.0", c.paquete);
    publicar(documento(c.anunciada, firmante_->firmar(c.paquete)));
    const auto hay = act->comprobar();
    ASSERT_TRUE(hay.has_value() && hay->has_value());
    const auto instalado = act->descargar_e_instalar(**hay, nullptr, nullptr);
    if (c.texto.empty()) {
      ASSERT_TRUE(instalado.has_value()) << instalado.error();
      EXPECT_EQ(prueba::leer(programa_), c.paquete);
      EXPECT_EQ(instalado->version, c.anunciada);
      EXPECT_EQ(sobrantes(), std::vector<std::string>{".tovira.anterior"});
    } else {
      ASSERT_FALSE(instalado.has_value());
      EXPECT_EQ(instalado.error(), c.texto);
      EXPECT_EQ(prueba::leer(programa_), programa_viejo);
      EXPECT_TRUE(sobrantes().empty());
    }
  }

  // Not newer than the running one, although both texts agree: a replay of
  // an older signed build when the document is also old is no update at all;
  // announced as an update by hand, it is refused by its own version.
  prueba::escribir(programa_, programa_viejo);
  const std::string viejo = paquete_de("0.1.1");
  servidor_.poner_cuerpo("/paquetes/tovira-0.2.0", viejo);
  const Actualizacion a_mano{.version = "0.1.1",
                             .notas = std::nullopt,
                             .fecha = std::nullopt,
                             .paquete = *url::Url::analizar(servidor_.direccion("/paquetes/tovira-0.2.0")),
                             .firma = firmante_->firmar(viejo)};
  const auto repetida = act->descargar_e_instalar(a_mano, nullptr, nullptr);
  ASSERT_FALSE(repetida.has_value());
  EXPECT_EQ(repetida.error(), "el paquete es la versión 0.1.1, que no es más nueva que la 0.1.2 en marcha");
  EXPECT_EQ(prueba::leer(programa_), programa_viejo);
}

// The package goes to its file beside the program while it arrives, never
// whole into memory, and stops at the limit whether or not its length was
// announced; what stops leaves nothing behind.
TEST_F(Actualizador_, ElPaqueteVaAlDiscoMientrasLlegaYParaEnElLimite) {
  publicar(documento("0.2.0"));
  const std::size_t hasta = paquete_nuevo_.size() / 2;
  servidor_.fijar("/paquetes/tovira-0.2.0", {.parar_tras = hasta, .compuerta = "mitad"});
  auto act = Actualizador::crear(ajustes());
  ASSERT_TRUE(act.has_value());
  const auto hay = act->comprobar();
  ASSERT_TRUE(hay.has_value() && hay->has_value());
  std::optional<Resultado<Instalado>> instalado;
  std::thread bajada([&] { instalado = act->descargar_e_instalar(**hay, nullptr, nullptr); });
  // Held halfway: the half is on the disk, in the new program's file.
  std::uintmax_t en_disco = 0;
  for (int i = 0; i < 6000 && en_disco < hasta; ++i) {
    for (const auto& e : fs::directory_iterator(carpeta_.ruta())) {
      if (e.path().filename().string().starts_with(".tovira.nuevo-")) en_disco = fs::file_size(e.path());
    }
    if (en_disco < hasta) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(en_disco, hasta);
  servidor_.abrir("mitad");
  bajada.join();
  ASSERT_TRUE(instalado && instalado->has_value()) << (instalado ? instalado->error() : "");
  EXPECT_EQ(prueba::leer(programa_), paquete_nuevo_);

  auto pequeno = ajustes();
  pequeno.maximo_paquete = 4096;
  auto limitado = Actualizador::crear(pequeno);
  ASSERT_TRUE(limitado.has_value());
  for (const bool anunciado : {true, false}) {
    SCOPED_TRACE(anunciado ? "con su largo" : "sin largo");
    prueba::escribir(programa_, programa_viejo);
    fs::remove(anterior());
    servidor_.fijar("/paquetes/tovira-0.2.0", {.sin_largo = !anunciado});
    std::size_t trozos = 0;
    const auto pasado = limitado->descargar_e_instalar(
        **hay, [&](std::size_t, std::optional<std::uint64_t>) { ++trozos; }, nullptr);
    ASSERT_FALSE(pasado.has_value());
    EXPECT_EQ(pasado.error(), "el paquete pasa de 4096 bytes");
    // An announced length too long is refused at the head, unread.
    if (anunciado) {
      EXPECT_EQ(trozos, 0u);
    }
    EXPECT_EQ(prueba::leer(programa_), programa_viejo);
    EXPECT_TRUE(sobrantes().empty());
  }
}

// A launcher whose folder the player cannot write fails before it fetches a
// byte of the package, as the player (not root) meets it.
TEST_F(Actualizador_, UnaCarpetaQueElJugadorNoPuedeEscribirFallaAntesDeBajarElPaquete) {
  const bool root = ::geteuid() == 0;
  const uid_t jugador = root ? 65534 : ::geteuid();
  // The player reaches the program's folder and the host's CA, and may not
  // write the folder: root's, or closed to its owner.
  const fs::path ca = carpeta_.ruta() / "ca.pem";
  fs::copy_file(autoridad_.fichero_ca(), ca);
  fs::permissions(carpeta_.ruta(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(ca, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  if (!root) fs::permissions(carpeta_.ruta(), fs::perms::owner_write, fs::perm_options::remove);
  publicar(documento("0.2.0"));
  prueba::VariableTemporal confianza("SSL_CERT_FILE", ca.string());
  const std::string orden = std::string(ACTUALIZAR_COMO) + " " + std::to_string(jugador) + " '" +
                            servidor_.direccion(ruta_documento) + "' '" + firmante_->clave_publica_base64() +
                            "' '" + programa_.string() + "'";
  const std::string salida = prueba::salida_de(orden);
  if (!root) fs::permissions(carpeta_.ruta(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(salida, "no se puede instalar " + programa_.string() + ": Permission denied");
  EXPECT_EQ(servidor_.solicitudes(ruta_documento).size(), 1u);
  EXPECT_TRUE(servidor_.solicitudes("/paquetes/tovira-0.2.0").empty());
  EXPECT_EQ(prueba::leer(programa_), programa_viejo);
}

// The old program stays under a second name until the new one has started:
// a restart that fails puts it back, and the launcher runs on as it was.
TEST_F(Actualizador_, UnReinicioQueFallaDevuelveElProgramaAnterior) {
  publicar(documento("0.2.0"));
  auto a = ajustes();
  a.reinicio = [](const fs::path& p, const std::vector<std::string>&) {
    return "no se puede reiniciar " + p.string() + ": Exec format error";
  };
  auto act = Actualizador::crear(a);
  ASSERT_TRUE(act.has_value());
  const auto hay = act->comprobar();
  ASSERT_TRUE(hay.has_value() && hay->has_value());
  const auto instalado = act->descargar_e_instalar(**hay, nullptr, nullptr);
  ASSERT_TRUE(instalado.has_value()) << instalado.error();
  EXPECT_EQ(prueba::leer(programa_), paquete_nuevo_);
  EXPECT_EQ(act->reiniciar(*instalado),
            "no se puede reiniciar " + programa_.string() + ": Exec format error (sigue la versión anterior)");
  EXPECT_EQ(prueba::leer(programa_), programa_viejo);
  EXPECT_TRUE(sobrantes().empty());
}

// A program just installed by an update (the restart's note names its
// version) that is offered that same version again does not fetch it again.
TEST_F(Actualizador_, LaVersionQueAcabaDeInstalarseNoSeInstalaOtraVez) {
  publicar(documento("0.2.0"));
  auto a = ajustes();
  a.recien_instalada = "0.2.0";
  auto act = Actualizador::crear(a);
  ASSERT_TRUE(act.has_value());
  const auto hay = act->comprobar();
  ASSERT_TRUE(hay.has_value() && hay->has_value());
  const auto instalado = act->descargar_e_instalar(**hay, nullptr, nullptr);
  ASSERT_FALSE(instalado.has_value());
  EXPECT_EQ(instalado.error(), "la versión 0.2.0 ya se instaló y se vuelve a ofrecer");
  EXPECT_TRUE(servidor_.solicitudes("/paquetes/tovira-0.2.0").empty());
  EXPECT_EQ(prueba::leer(programa_), programa_viejo);
}

// The real restart: the new program runs with this one's arguments and the
// note of the version it was installed as, in place of any earlier note.
TEST(ReiniciarPrograma, ElNuevoProgramaRecibeLaNotaDeSuVersion) {
  const std::string salida = prueba::en_hijo([] {
    ::setenv(variable_de_reinicio, "0.0.1", 1);
    return reiniciar_programa(PROGRAMA_DE_PAQUETE, {PROGRAMA_DE_PAQUETE}, "0.2.0");
  });
  EXPECT_EQ(salida, std::string(version_en_marcha()) + " 0.2.0\n");
}

}  // namespace
}  // namespace tovira::actualizar
