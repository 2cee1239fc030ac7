// What a power cut right after an add-on install may leave: the registry is
// written durably, so every file it names, and every folder entry that leads
// to one, must have reached the disk before it. The test stands in for the
// system's flush (the code under test is linked into this program, so its
// calls come here) and notes what was flushed, in order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "addons/borrar.h"
#include "addons/poner.h"
#include "addons/registro.h"
#include "comun/carpeta_temporal.h"
#include "comun/digesto_prueba.h"
#include "comun/ficheros_prueba.h"
#include "comun/servidor_prueba.h"
#include "documentos/fichero_local.h"
#include "red/cliente_http.h"

namespace {

struct Asentado {
  dev_t dispositivo;
  ino_t nodo;
  std::string ruta;  // where it was when flushed
};

std::mutex cerrojo_asentados;
std::vector<Asentado> asentados;

}  // namespace

// The folder of this inode fails its flush, as a disk that cannot write its
// entries would.
std::atomic<ino_t> carpeta_que_no_se_asienta{0};

extern "C" int fsync(int fd) {
  struct stat datos {};
  if (::fstat(fd, &datos) == 0 && S_ISDIR(datos.st_mode) && datos.st_ino == carpeta_que_no_se_asienta.load()) {
    errno = EIO;
    return -1;
  }
  if (::fstat(fd, &datos) == 0) {
    char ruta[4096] = {};
    const std::string enlace = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(enlace.c_str(), ruta, sizeof ruta - 1);
    std::lock_guard cerrojo(cerrojo_asentados);
    asentados.push_back({datos.st_dev, datos.st_ino, n > 0 ? std::string(ruta, static_cast<std::size_t>(n)) : ""});
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace tovira {
namespace {

namespace fs = std::filesystem;

using prueba::sha256_de;

TEST(AsentarAddon, TodoLoQueNombraElRegistroEstaEnElDiscoAntesQueEl) {
  prueba::ServidorPrueba servidor;
  prueba::CarpetaTemporal t;
  const fs::path docs = t.ruta() / "docs";
  auto cliente = crear_cliente_http();
  ASSERT_TRUE(cliente) << cliente.error();
  const auto url = url::Url::analizar(servidor.direccion("/api/addons"));
  ASSERT_TRUE(url);

  struct Version {
    std::string version;
    std::map<std::string, std::string> ficheros;
    std::vector<std::string> carpetas;  // below the documents folder whose entries changed
  };
  const std::vector<Version> versiones = {
      {"1",
       {{"Uno.toc", "1"}, {"sub/hondo/a.lua", "a"}},
       {"", "AddOns", "AddOns/Uno", "AddOns/Uno/sub", "AddOns/Uno/sub/hondo"}},
      // An update that fetches files and deletes one, with the folder it leaves empty.
      {"2", {{"Uno.toc", "2"}, {"sub/b.lua", "b"}}, {"AddOns/Uno", "AddOns/Uno/sub"}},
  };
  for (const Version& v : versiones) {
    SCOPED_TRACE(v.version);
    AddonPublicado a{.nombre = "Uno", .titulo = "T", .version = v.version};
    for (const auto& [ruta, datos] : v.ficheros) {
      a.ficheros.push_back({ruta, datos.size(), sha256_de(datos)});
      servidor.poner_cuerpo("/api/objetos/" + sha256_de(datos), datos);
    }
    const CatalogoAddons catalogo{"selmora.addons/1", 0, "objetos/", {a}};
    servidor.poner_cuerpo("/api/addons/Uno", escribir_compacto(catalogo), "application/json");
    {
      std::lock_guard cerrojo(cerrojo_asentados);
      asentados.clear();
    }
    const auto r = poner_addon(*cliente, *url, docs, "Uno", {.espera = std::chrono::milliseconds(1)});
    ASSERT_TRUE(r) << r.error();

    std::lock_guard cerrojo(cerrojo_asentados);
    std::size_t registro = asentados.size();
    for (std::size_t i = 0; i < asentados.size(); ++i) {
      if (asentados[i].ruta.ends_with("/Lanzador/addons.json.nuevo")) registro = std::min(registro, i);
    }
    ASSERT_LT(registro, asentados.size()) << "the registry was not flushed";
    const auto asentado_antes = [&](const fs::path& p) {
      struct stat datos {};
      if (::stat(p.c_str(), &datos) != 0) return false;
      for (std::size_t i = 0; i < registro; ++i) {
        if (asentados[i].dispositivo == datos.st_dev && asentados[i].nodo == datos.st_ino) return true;
      }
      return false;
    };
    for (const auto& [ruta, datos] : v.ficheros) {
      EXPECT_TRUE(asentado_antes(docs / "AddOns" / "Uno" / ruta)) << ruta;
    }
    for (const std::string& carpeta : v.carpetas) {
      EXPECT_TRUE(asentado_antes(docs / carpeta)) << "«" << carpeta << "»";
    }
  }
}

// A test host that serves the add-on "Uno" with the files given, and the
// documents folder it is installed into.
class AddonServido : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cliente_) << cliente_.error();
    ASSERT_TRUE(url_);
  }
  void publicar(const std::map<std::string, std::string>& ficheros) {
    AddonPublicado a{.nombre = "Uno", .titulo = "T", .version = "1"};
    for (const auto& [ruta, datos] : ficheros) {
      a.ficheros.push_back({ruta, datos.size(), sha256_de(datos)});
      servidor_.poner_cuerpo("/api/objetos/" + sha256_de(datos), datos);
    }
    servidor_.poner_cuerpo("/api/addons/Uno", escribir_compacto(CatalogoAddons{"selmora.addons/1", 0, "objetos/", {a}}),
                           "application/json");
  }
  Resultado<std::string> poner() { return poner_addon(*cliente_, *url_, docs_, "Uno", {.espera = std::chrono::milliseconds(1)}); }
  fs::path carpeta_addon() const { return docs_ / "AddOns" / "Uno"; }
  static ino_t nodo(const fs::path& ruta) {
    struct stat datos {};
    return ::stat(ruta.c_str(), &datos) == 0 ? datos.st_ino : 0;
  }

  prueba::ServidorPrueba servidor_;
  prueba::CarpetaTemporal t_;
  const fs::path docs_ = t_.ruta() / "docs";
  Resultado<Cliente> cliente_ = crear_cliente_http();
  Resultado<url::Url> url_ = url::Url::analizar(servidor_.direccion("/api/addons"));
};

TEST_F(AddonServido, UnaRetiradaLlegaAlDiscoAntesQueElRegistro) {
  // After a power cut the removed files must not come back while the
  // registry no longer names them: the folders whose entries the removal
  // changed are flushed before the registry is.
  publicar({{"Uno.toc", "1"}, {"sub/a.lua", "a"}});
  ASSERT_TRUE(poner());
  // A file of the player's keeps the add-on's folder: its entries change.
  prueba::escribir(carpeta_addon() / "mio.txt", "del jugador");
  {
    std::lock_guard cerrojo(cerrojo_asentados);
    asentados.clear();
  }
  ASSERT_TRUE(borrar_addon(docs_, "Uno"));
  std::lock_guard cerrojo(cerrojo_asentados);
  std::size_t registro = asentados.size();
  for (std::size_t i = 0; i < asentados.size(); ++i) {
    if (asentados[i].ruta.ends_with("/Lanzador/addons.json.nuevo")) registro = std::min(registro, i);
  }
  ASSERT_LT(registro, asentados.size()) << "the registry was not flushed";
  bool antes = false;
  for (std::size_t i = 0; i < registro; ++i) antes = antes || asentados[i].nodo == nodo(carpeta_addon());
  EXPECT_TRUE(antes) << "the add-on's folder was not flushed before the registry";
  EXPECT_FALSE(fs::exists(carpeta_addon() / "sub"));
}

TEST_F(AddonServido, UnaCarpetaQueNoLlegaAlDiscoFallaAntesDelRegistro) {
  // The add-on's folder cannot flush its entries: the install fails naming
  // it, and the registry does not name what a power cut may lose.
  publicar({{"Uno.toc", "1"}});
  fs::create_directories(carpeta_addon());
  carpeta_que_no_se_asienta = nodo(carpeta_addon());
  const auto r = poner();
  carpeta_que_no_se_asienta = 0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no se puede escribir " + carpeta_addon().string() + ": " + texto_de_errno(EIO));
  EXPECT_TRUE(leer_registro(docs_).addons.empty());
}

}  // namespace
}  // namespace tovira
