// The object download and what it finds on the disk: whatever stands where
// the partial file goes is replaced, never followed or waited on; a write
// that fails says where; a cancel reaches a body that stalls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <future>

#include "instalar/descarga_prueba.h"
#include "instalar/detalle/descarga_trabajo.h"

namespace tovira {
namespace {

class DescargaDisco : public DescargaTest {};

TEST(CarpetasEnElCamino, CadaCarpetaUnaVezYAntesQueLasDeDentro) {
  using instalar::detalle::carpetas_en_el_camino;
  using V = std::vector<std::string>;
  struct Caso {
    const char* nombre;
    std::vector<std::string_view> rutas;
    V carpetas;
  } casos[] = {
      {"nada", {}, {""}},
      {"solo en la raíz", {"a", "b"}, {""}},
      // "a-b" sorts between "a" and "a/c" byte by byte: a folder still comes
      // right before what lies below it, so "a" is flushed once.
      {"hermanos y prefijos", {"a-b/q", "a/b/c/x", "a/z", "a/b/y", "a/b/c/w", "ab/r", "a/b/c/v"},
       {"", "a", "a/b", "a/b/c", "a-b", "ab"}},
      {"hondo y de vuelta", {"x/1/2/3/f", "x/1/g", "x/9/2/h", "y/f"}, {"", "x", "x/1", "x/1/2", "x/1/2/3", "x/9", "x/9/2", "y"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(carpetas_en_el_camino(c.rutas), c.carpetas);
  }
}

TEST_F(DescargaDisco, LoQueHayEnLugarDelParcialSeReemplazaSinSeguirlo) {
  struct Caso {
    const char* nombre;
    std::function<void(const fs::path& parcial, const fs::path& fuera)> preparar;
  };
  const std::vector<Caso> casos = {
      {"enlace a un fichero de fuera", [](const fs::path& p, const fs::path& f) { fs::create_symlink(f, p); }},
      {"enlace a /dev/zero", [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); }},
      {"enlace roto", [](const fs::path& p, const fs::path& f) { fs::create_symlink(f.string() + ".no", p); }},
      {"FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  unsigned semilla = 70;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const fs::path aqui = carpeta.ruta() / std::to_string(semilla);
    const std::string datos = contenido(200000, ++semilla);
    const Fichero f = publicar("d/f.bin", datos);
    const fs::path en_parcial = ruta_de_parcial(aqui, f.sha256);
    fs::create_directories(en_parcial.parent_path());
    const fs::path fuera = aqui / "fuera.bin";
    const std::string ajeno = "no es del juego";
    escribir(fuera, ajeno);
    c.preparar(en_parcial, fuera);
    progreso = crear_progreso("demo");
    EXPECT_EQ(texto(bajar_y_colocar({f}, aqui, ejecucion(base()), progreso)), "ok");
    EXPECT_EQ(leer(aqui / "d" / "f.bin"), datos);
    EXPECT_EQ(leer(fuera), ajeno);
    EXPECT_FALSE(fs::exists(fs::symlink_status(en_parcial)));
    EXPECT_EQ(pedidas(f).size(), 1u);
  }
}

// Lowers the file size limit of this process while it lives; past it a write
// fails with EFBIG (the signal it would raise is ignored meanwhile).
class LimiteDeFichero {
 public:
  explicit LimiteDeFichero(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &antes_);
    senal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit nuevo = antes_;
    nuevo.rlim_cur = bytes;
    puesto_ = ::setrlimit(RLIMIT_FSIZE, &nuevo) == 0;
  }
  ~LimiteDeFichero() {
    ::setrlimit(RLIMIT_FSIZE, &antes_);
    ::signal(SIGXFSZ, senal_);
  }
  bool puesto() const { return puesto_; }

 private:
  rlimit antes_{};
  sighandler_t senal_;
  bool puesto_ = false;
};

TEST_F(DescargaDisco, UnaEscrituraQueFallaDiceEnQueFicheroYCuentaSoloLoEscrito) {
  // The last piece of an object (all of one of 1 MiB or less) is written like
  // every other and fails with the same text. The count then holds what
  // reached the disk: the object that fits, in place, and what the short
  // write left in the partial file of the other (the limit is not a whole
  // number of receive buffers), never what arrived and was not written.
  for (const std::size_t bytes : {std::size_t{50000}, std::size_t{3 * 1024 * 1024}, std::size_t{8 * 1024 * 1024}}) {
    SCOPED_TRACE(bytes);
    const std::size_t limite_de_fichero = bytes / 2 + 300;
    const Fichero cabe = publicar("d/cabe" + std::to_string(bytes) + ".bin", contenido(limite_de_fichero / 3, 91));
    const Fichero f = publicar("d/f" + std::to_string(bytes) + ".bin", contenido(bytes, 90));
    progreso = crear_progreso("demo");
    Resultado<void> r;
    {
      LimiteDeFichero limite(limite_de_fichero);
      ASSERT_TRUE(limite.puesto());
      r = bajar({cabe, f});
    }
    EXPECT_EQ(texto(r), "no se puede escribir en " + parcial(f).string() + ": " + sistema(EFBIG));
    EXPECT_EQ(pedidas(f).size(), 1u);
    EXPECT_FALSE(fs::exists(en_destino(f.ruta)));
    ASSERT_TRUE(fs::exists(en_destino(cabe.ruta)));
    EXPECT_EQ(fs::file_size(parcial(f)), limite_de_fichero);
    EXPECT_EQ(hecho(), cabe.bytes + limite_de_fichero);
    EXPECT_EQ(ficheros(), 1u);
  }
}

TEST_F(DescargaDisco, UnCancelLlegaAUnCuerpoQueSeQueda) {
  // The third attempt's body stalls after 1000 bytes at a gate; the flag is
  // set once those bytes have come. The job ends as cancelled at once, not
  // when the read time-out (a minute here) fails the last attempt.
  const std::string datos = contenido(50000, 95);
  const Fichero f = publicar("c.bin", datos);
  const std::string objeto = ruta_de_objeto(f.sha256);
  servidor.encolar(objeto, {.estado = 404});
  servidor.encolar(objeto, {.estado = 404});
  servidor.encolar(objeto, {.parar_tras = 1000, .compuerta = "parada"});

  auto resultado = std::async(std::launch::async, [&] { return bajar({f}); });
  ASSERT_TRUE(esperar_hasta([&] { return hecho() >= 1000; }));
  cancelacion->store(true);
  // The gate opens only once the job has ended (or after a minute, in a
  // broken build): the cancel alone must reach the stalled body.
  const bool a_tiempo = resultado.wait_for(60s) == std::future_status::ready;
  servidor.abrir("parada");
  EXPECT_TRUE(a_tiempo);
  EXPECT_EQ(texto(resultado.get()), "cancelado");
  EXPECT_EQ(pedidas(f).size(), 3u);
  EXPECT_EQ(leer(parcial(f)), datos.substr(0, 1000));  // kept for the next run
  EXPECT_FALSE(fs::exists(en_destino(f.ruta)));
}

}  // namespace
}  // namespace tovira
