#include "actualizar/actualizador.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

#include <memory>
#include <mutex>

#include "actualizar/actualizador_prueba.h"
#include "comun/carpeta_temporal.h"
#include "plataforma/plataforma.h"
#include "red/apoyo_red.h"

namespace tovira::actualizar {
namespace {

TEST_F(Actualizador_, ComprobarLeeElDocumento) {
  const std::string firma = prueba::a_base64(firmante_->firmar(paquete_nuevo));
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
      {"versión como name, paquete arriba",
       {{"name", "0.2.0"}, {"notes", nullptr}, {"url", "https://otro.example/t"}, {"signature", firma}},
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
      {"sin paquete", R"({"version":"0.2.0"})", no_valido + "falta «url»"},
      {"sin firma", R"({"version":"0.2.0","url":"/p"})", no_valido + "falta «signature»"},
      {"otra plataforma", R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"/p","signature":"s"}}})",
       "no hay paquete para " + std::string(plataforma::nombre_plataforma) + " en el documento de actualización"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    servidor_.poner_cuerpo(std::string(ruta_documento), c.cuerpo);
    const auto hay = act->comprobar();
    ASSERT_FALSE(hay.has_value());
    EXPECT_EQ(hay.error(), c.texto);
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
  const auto instalado = instalar_programa(programa_, paquete_nuevo);
  ASSERT_TRUE(instalado.has_value()) << instalado.error();
  EXPECT_EQ(*instalado, programa_);
  EXPECT_EQ(prueba::leer(programa_), paquete_nuevo);
  EXPECT_EQ(fs::status(programa_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_TRUE(sobrantes().empty());
  char viejo[64] = {};
  EXPECT_EQ(::pread(abierto, viejo, sizeof viejo, 0), static_cast<ssize_t>(programa_viejo.size()));
  EXPECT_EQ(std::string(viejo), programa_viejo);
  ::close(abierto);

  const fs::path sin_carpeta = carpeta_.ruta() / "no-existe" / "tovira";
  const auto fallido = instalar_programa(sin_carpeta, paquete_nuevo);
  ASSERT_FALSE(fallido.has_value());
  EXPECT_EQ(fallido.error(), "no se puede instalar " + sin_carpeta.string() + ": No such file or directory");
  // A rename that fails (the target is a folder that is not empty) leaves no
  // temporary file behind.
  fs::create_directories(carpeta_.ruta() / "carpeta" / "dentro");
  EXPECT_FALSE(instalar_programa(carpeta_.ruta() / "carpeta", paquete_nuevo).has_value());
  EXPECT_EQ(sobrantes(), std::vector<std::string>{"carpeta"});
}

// The new program file keeps the old one's permission bits.
TEST_F(Actualizador_, InstalarConservaElModo) {
  for (const mode_t modo : {0750, 0700, 0555}) {
    SCOPED_TRACE(modo);
    ASSERT_EQ(::chmod(programa_.c_str(), modo), 0);
    ASSERT_TRUE(instalar_programa(programa_, paquete_nuevo).has_value());
    struct stat datos {};
    ASSERT_EQ(::stat(programa_.c_str(), &datos), 0);
    EXPECT_EQ(datos.st_mode & 07777, modo);
  }
  // No old file: the usual mode of a program.
  const fs::path nuevo = carpeta_.ruta() / "otro";
  ASSERT_TRUE(instalar_programa(nuevo, paquete_nuevo).has_value());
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
  const std::string grande(300000, 'z');
  servidor_.poner_cuerpo("/paquetes/tovira-0.2.0", grande);
  servidor_.fijar("/paquetes/tovira-0.2.0", {.trozo = 65536});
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

// A package whose head announces more than the updater takes is refused
// there: nothing of it is read and the program stays as it was.
TEST_F(Actualizador_, UnPaqueteQueAnunciaDemasiadoSeRechazaEnSuCabeza) {
  prueba::ServidorCrudo crudo("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(maximo_paquete + 1) +
                              "\r\n\r\n#!/bin/sh\n");
  auto act = Actualizador::crear(ajustes());
  ASSERT_TRUE(act.has_value());
  const Actualizacion actualizacion{.version = "0.2.0",
                                    .notas = std::nullopt,
                                    .fecha = std::nullopt,
                                    .paquete = *url::Url::analizar(crudo.direccion("/paquetes/tovira-0.2.0")),
                                    .firma = firmante_->firmar(paquete_nuevo)};
  std::size_t trozos = 0, finales = 0;
  const auto instalado = act->descargar_e_instalar(
      actualizacion, [&](std::size_t, std::optional<std::uint64_t>) { ++trozos; }, [&] { ++finales; });
  ASSERT_FALSE(instalado.has_value());
  EXPECT_EQ(instalado.error(), "el paquete pasa de 536870912 bytes");
  EXPECT_EQ(trozos + finales, 0u);
  EXPECT_EQ(prueba::leer(programa_), programa_viejo);
}

}  // namespace
}  // namespace tovira::actualizar
