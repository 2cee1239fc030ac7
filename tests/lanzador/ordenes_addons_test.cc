/*
 * Tests the launcher's add-on commands and the console add-on test against a test host. The
 * helpers publicar and poner_catalogo fill that host with catalogues and hash-named objects. Each
 * test then calls commands through Lanzador and checks four things: the answer, what lands under
 * the documents' AddOns folder, the launcher's registry, and that the shared guard is free again
 * after each answer. A game install holding that guard makes the add-on commands refuse at once.
 * The console test runs prueba_addon on its own thread with HOME in the temporary folder and
 * compares its exit code, stdout and stderr.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "addons/registro.h"
#include "lanzador/mando_prueba.h"
#include "lanzador/ordenes.h"
#include "lanzador/prueba_addon.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using prueba::AbridorFalso;
using prueba::Contestacion;
using prueba::Lanzador;
using prueba::rechazada;
using prueba::resuelta;

// Refusal text when the guard is already taken, as while a game install runs.
constexpr const char* ocupado = "ya se está instalando algo";
// Refusal for removing an add-on folder that the launcher's registry does not list, whether it was
// never listed or no longer is.
const std::string no_puesto =
    "«HolaSelmora» no lo ha puesto el lanzador: si quieres quitarlo, bórralo desde la carpeta AddOns";

// The add-on service on the test host: the whole catalogue at /api/addons,
// one add-on's own at /api/addons/<nombre>, objects at /api/objetos/<sha256>.
AddonPublicado publicar(Lanzador& l, const std::string& nombre, const std::string& version,
                        const std::map<std::string, std::string>& ficheros) {
  AddonPublicado a{.nombre = nombre, .titulo = "Hola", .version = version};
  for (const auto& [ruta, datos] : ficheros) {
    // Each entry carries the content's size and SHA-256, and the object is served under that same
    // hash, so a download is found by its content alone.
    a.ficheros.push_back({ruta, datos.size(), prueba::sha256_de(datos)});
    l.servidor().poner_cuerpo("/api/objetos/" + prueba::sha256_de(datos), datos);
  }
  // The add-on's own catalogue lists only this add-on. The whole catalogue at /api/addons is set
  // apart by poner_catalogo, so a test can publish an add-on here and list it there or not.
  l.servidor().poner_cuerpo("/api/addons/" + nombre,
                            escribir_compacto(CatalogoAddons{"selmora.addons/1", 0, "objetos/", {a}}),
                            "application/json");
  return a;
}

// Replaces the whole catalogue; formato lets a test serve another format and see it refused.
void poner_catalogo(Lanzador& l, std::vector<AddonPublicado> addons, std::string formato = "selmora.addons/1") {
  l.servidor().poner_cuerpo("/api/addons", escribir_compacto(CatalogoAddons{formato, 0, "objetos/", addons}),
                            "application/json");
}

// Two files, one in a subfolder, so an install has to make folders inside the add-on's own.
const std::map<std::string, std::string> hola = {{"HolaSelmora.toc", "## Title: Hola\n## Version: 1.0\n"},
                                                 {"Sub/hola.lua", "print('hola')"}};

TEST(VerAddons, RespuestaEnteraYFallosDelCatalogo) {
  Lanzador l;
  // Put in by hand, never through the launcher, so it is listed with del_lanzador false and empty
  // notas.
  prueba::escribir(l.documentos() / "AddOns" / "AMano" / "AMano.toc", "## Title: A mano\n## Version: 2\n");
  const Fichero toc{"Ok.toc", 1, std::string(64, 'a')};
  // The expected answer lists only "Ok", so the entry renamed "1malo" is left out while the rest
  // of the catalogue is kept.
  const AddonPublicado valido{"Ok", "T", "R", "Au", "1", 7, "2024", 9, 10, "https://f/", {toc}};
  AddonPublicado malo = valido;
  malo.nombre = "1malo";
  poner_catalogo(l, {malo, valido});
  const std::string carpeta = (l.documentos() / "AddOns").string();
  const std::string instalados =
      R"([{"nombre":"AMano","titulo":"A mano","version":"2","notas":"","del_lanzador":false}])";
  EXPECT_EQ(l.llamar("ver_addons"),
            resuelta(R"({"carpeta":")" + carpeta +
                     R"(","catalogo":[{"nombre":"Ok","titulo":"T","resumen":"R","autor":"Au","version":"1",)"
                     R"("interfaz":7,"actualizado":"2024","descargas":9,"bytes":10,"ficha":"https://f/",)"
                     R"("ficheros":[{"ruta":"Ok.toc","bytes":1,"sha256":")" +
                     toc.sha256 + R"("}]}],"instalados":)" + instalados + R"(,"error":null})"));

  // A catalogue that cannot be used still gives the folder and its add-ons.
  struct Caso {
    std::string nombre;
    std::function<void()> preparar;
    std::string error_empieza;
  };
  // The cases run in order on one Lanzador; switching the server off cannot be undone, so that
  // case is last. The 404 case has an empty prefix and only checks that error is a string.
  const std::vector<Caso> casos = {
      {"formato", [&] { poner_catalogo(l, {valido}, "otro/1"); }, "el catálogo de addons no es selmora.addons/1"},
      {"404", [&] { l.servidor().encolar("/api/addons", {.estado = 404}); }, ""},
      {"sin conexión", [&] { l.apagar_servidor(); }, "sin conexión con 127.0.0.1"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    caso.preparar();
    const Contestacion c = l.llamar("ver_addons");
    // An unusable catalogue still resolves: the failure goes into the error field, not into a
    // refusal.
    ASSERT_EQ(c.desenlace, plataforma::Desenlace::resuelta) << c.texto;
    const auto j = nlohmann::ordered_json::parse(c.texto);
    EXPECT_EQ(j["carpeta"], carpeta);
    EXPECT_EQ(j["catalogo"], nlohmann::ordered_json::array());
    EXPECT_EQ(j["instalados"].dump(), instalados);
    ASSERT_TRUE(j["error"].is_string()) << c.texto;
    EXPECT_TRUE(j["error"].get<std::string>().starts_with(caso.error_empieza)) << j["error"];
  }
}

TEST(VerAddons, SinCarpetaAddOnsNoLaCrea) {
  Lanzador l;
  poner_catalogo(l, {});
  const Contestacion c = l.llamar("ver_addons");
  EXPECT_EQ(c, resuelta(R"({"carpeta":")" + (l.documentos() / "AddOns").string() +
                        R"(","catalogo":[],"instalados":[],"error":null})"));
  // Only reading: not even the documents folder is made.
  EXPECT_FALSE(fs::exists(l.documentos()));
}

TEST(InstalarYQuitarAddon, CicloEnteroYLoPuestoAManoSeQueda) {
  Lanzador l;
  publicar(l, "HolaSelmora", "1.0", hola);
  const fs::path destino = l.documentos() / "AddOns" / "HolaSelmora";

  const Contestacion puesto = l.llamar("instalar_addon", R"({"nombre":"HolaSelmora"})");
  EXPECT_EQ(puesto, resuelta(R"("1.0")"));
  // The guard was already free when the answer was sent.
  EXPECT_EQ(puesto.libres_al_responder, 1);
  EXPECT_EQ(prueba::leer(destino / "Sub" / "hola.lua"), "print('hola')");
  // Listed in the registry as the launcher's, which is what lets quitar_addon remove it below.
  EXPECT_TRUE(leer_registro(l.documentos()).addons.contains("HolaSelmora"));

  const Contestacion quitado = l.llamar("quitar_addon", R"({"nombre":"HolaSelmora"})");
  EXPECT_EQ(quitado, resuelta("null"));
  EXPECT_EQ(quitado.libres_al_responder, 1);
  EXPECT_FALSE(fs::exists(destino));

  // Not the launcher's (never or no longer listed): refused, nothing touched,
  // and the guard is free again.
  prueba::escribir(destino / "HolaSelmora.toc", "mio");
  const Contestacion otra = l.llamar("quitar_addon", R"({"nombre":"HolaSelmora"})");
  EXPECT_EQ(otra, rechazada(no_puesto));
  EXPECT_EQ(otra.libres_al_responder, 1);
  EXPECT_EQ(prueba::leer(destino / "HolaSelmora.toc"), "mio");

  // An add-on missing from the host is refused, and the guard ends free.
  EXPECT_EQ(l.llamar("instalar_addon", R"({"nombre":"Nadie"})").desenlace, plataforma::Desenlace::rechazada);
  EXPECT_EQ(l.est().cerrojo.libres(), 1);
}

TEST(InstalarYQuitarAddon, MientrasSeInstalaUnJuegoSeRechazan) {
  Lanzador l;
  l.poner_catalogo({prueba::juego_publicado("uno")});
  l.publicar(Lanzador::indice("uno", 3, {l.fichero("juego.bin", "ejecutable")}));
  publicar(l, "HolaSelmora", "1.0", hola);
  // With the event door shut the install holds the guard until it is opened.
  l.emisor().cerrar();
  auto juego = l.lanzar("instalar_juego", R"({"id":"uno"})");
  // Waiting until the guard is really taken keeps the refusals below from racing the install's
  // start.
  ASSERT_TRUE(prueba::esperar_hasta([&] { return l.est().cerrojo.libres() == 0; }));
  EXPECT_EQ(l.llamar("instalar_addon", R"({"nombre":"HolaSelmora"})"), rechazada(ocupado));
  EXPECT_EQ(l.llamar("quitar_addon", R"({"nombre":"HolaSelmora"})"), rechazada(ocupado));
  // Refused before any work: no documents folder made, no request for the add-on's catalogue.
  EXPECT_FALSE(fs::exists(l.documentos()));
  EXPECT_TRUE(l.servidor().solicitudes("/api/addons/HolaSelmora").empty());
  l.emisor().abrir();
  // Once events flow the install finishes with build 3, and the add-on install then goes through.
  EXPECT_EQ(juego->esperar(), resuelta("3"));
  EXPECT_EQ(l.llamar("instalar_addon", R"({"nombre":"HolaSelmora"})"), resuelta(R"("1.0")"));
}

TEST(AbrirCarpetaAddons, CreaLaCarpetaYLaAbre) {
  Lanzador l;
  AbridorFalso abridor(l.temporal());
  const fs::path carpeta = l.documentos() / "AddOns";
  EXPECT_EQ(l.llamar("abrir_carpeta_addons"), resuelta("null"));
  EXPECT_TRUE(fs::is_directory(carpeta));
  EXPECT_EQ(abridor.abiertos(1), std::vector<std::string>{"1\n" + carpeta.string()});
  // Already there: only opened, what it holds is kept.
  abridor.olvidar();
  prueba::escribir(carpeta / "mio.txt", "mio");
  EXPECT_EQ(l.llamar("abrir_carpeta_addons"), resuelta("null"));
  // The existing folder is opened again, not recreated.
  EXPECT_EQ(abridor.abiertos(1), std::vector<std::string>{"1\n" + carpeta.string()});
  EXPECT_EQ(prueba::leer(carpeta / "mio.txt"), "mio");
}

// ---- the console add-on test ----

TEST(PruebaAddon, NombrePorDefectoYBusquedaExacta) {
  // No name gives the default, an empty name stays empty, any other passes through.
  EXPECT_EQ(addon_de_prueba(std::nullopt), "HolaSelmora");
  EXPECT_EQ(addon_de_prueba(""), "");
  EXPECT_EQ(addon_de_prueba("Otro"), "Otro");
  // The match is case-sensitive, and of two equal names the first ("b") is taken.
  const std::vector<AddonInstalado> lista = {{"holaselmora", "a"}, {"HolaSelmora", "b"}, {"HolaSelmora", "c"}};
  EXPECT_EQ(sacar_por_nombre(lista, "HolaSelmora")->titulo, "b");
  EXPECT_FALSE(sacar_por_nombre(lista, "HOLASELMORA").has_value());
  EXPECT_EQ(no_aparece(), "no aparece en la carpeta AddOns");
}

// Runs the test with HOME in the temporary folder, as the console does.
struct Salidas {
  int codigo;
  std::string salida;
  std::string error;
};
// Without TOVIRA_DOCUMENTOS the documents folder comes from HOME; the test below expects it at
// HOME/Documents/World of Selmora.
Salidas correr(Lanzador& l, const std::string& nombre) {
  ::unsetenv("TOVIRA_DOCUMENTOS");
  ::setenv("HOME", l.temporal().c_str(), 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int codigo = prueba_addon(l.est(), nombre);
  return {codigo, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

TEST(PruebaAddon, CicloEnteroYSusFallos) {
  // HOME is saved before the block and set back after it, so later tests see it as it was.
  const char* home = ::getenv("HOME");
  const std::string home_antes = home != nullptr ? home : "";
  {
    Lanzador l;
    const AddonPublicado a = publicar(l, "HolaSelmora", "1.0", hola);
    AddonPublicado distinto = a;
    // The map orders HolaSelmora.toc before Sub/hola.lua, so distinto differs only in
    // Sub/hola.lua's size and cannot match the served object.
    distinto.ficheros[1].bytes += 1;
    AddonPublicado otro = a;
    // The same files under another name, so a catalogue of two of these has no HolaSelmora.
    otro.nombre = "Otro";
    const fs::path docs = l.temporal() / "Documents" / "World of Selmora";
    const fs::path fifo = docs / "AddOns" / "HolaSelmora" / "Sub" / "hola.lua";
    // The same header in every case: the catalogue address, its two entries and the documents
    // folder.
    const std::string cabecera = "catálogo " + l.est().url_addons.texto() + ": 2 addons · en " + docs.string() + "\n";
    const std::string instalado =
        "instalado HolaSelmora 1.0: 2 ficheros comprobados; el .toc dice «Hola» 1.0\ninstalado otra vez: bien\n";
    struct Caso {
      std::string nombre;
      std::vector<AddonPublicado> catalogo;
      std::function<void()> antes;
      Salidas esperadas;
    };
    // "bien" lists a first and "no casa" lists distinto first: the first entry with the name is
    // the one installed and checked. A file the player added keeps the folder after removal.
    const std::vector<Caso> casos = {
        {"bien", {a, distinto}, [] {}, {0, cabecera + instalado + "quitado: sin rastro\n", ""}},
        {"con lo del jugador",
         {a, distinto},
         [&] { prueba::escribir(docs / "AddOns" / "HolaSelmora" / "mio.lua", "mio"); },
         {0, cabecera + instalado + "quitado: queda la carpeta (con lo del jugador)\n", ""}},
        // A FIFO where a listed file goes is not that file: it is replaced,
        // and nothing waits on it.
        {"un FIFO en lugar de un fichero",
         {a, distinto},
         [&] {
           fs::create_directories(fifo.parent_path());
           ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
         },
         {0, cabecera + instalado + "quitado: sin rastro\n", ""}},
        {"no está", {otro, otro}, [] {},
         {1, cabecera, "ERROR: «HolaSelmora» no está en el catálogo\n"}},
        {"no casa", {distinto, a}, [] {}, {1, cabecera, "ERROR: Sub/hola.lua no casa con el catálogo\n"}},
    };
    for (const Caso& caso : casos) {
      SCOPED_TRACE(caso.nombre);
      // Every case starts with no Documents folder, so one case's files never carry into the next.
      fs::remove_all(l.temporal() / "Documents");
      caso.antes();
      poner_catalogo(l, caso.catalogo);
      // On its own thread, so a run stuck on the FIFO is seen by the timed wait instead of
      // blocking the test forever.
      auto futuro = std::async(std::launch::async, [&] { return correr(l, "HolaSelmora"); });
      if (futuro.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
        ADD_FAILURE() << "la prueba se ha quedado esperando";
        // A writer that comes and goes lets a reader waiting on the FIFO on.
        do {
          // With O_NONBLOCK the open fails while no reader waits; it is retried every 100 ms until
          // the run ends.
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        } while (futuro.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout);
      }
      const Salidas s = futuro.get();
      EXPECT_EQ(s.codigo, caso.esperadas.codigo);
      EXPECT_EQ(s.salida, caso.esperadas.salida);
      EXPECT_EQ(s.error, caso.esperadas.error);
    }
  }
  ::setenv("HOME", home_antes.c_str(), 1);
}

}  // namespace
}  // namespace tovira
