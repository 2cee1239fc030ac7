// Where the object download puts things: partial files apart from every name
// an index can hold, nothing reached through a link below the destination
// folder, and every object on the disk before it gets its name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "instalar/descarga_prueba.h"

// Every flush of a file's data or of a folder's entries made in this
// program, by device and inode of what was flushed at that moment. A flush of
// the data of a regular file of the length `largo_que_no_se_asienta` fails
// as a disk that cannot write it would.
namespace {
std::atomic<off_t> largo_que_no_se_asienta{-1};
std::mutex cerrojo_de_vaciados;
std::set<std::pair<dev_t, ino_t>>& vaciados() {
  static std::set<std::pair<dev_t, ino_t>> lista;
  return lista;
}
void anotar_vaciado(int fd) {
  struct stat datos {};
  if (::fstat(fd, &datos) != 0) return;
  std::lock_guard<std::mutex> cerrojo(cerrojo_de_vaciados);
  vaciados().insert({datos.st_dev, datos.st_ino});
}
}  // namespace

// The folder of this inode fails its flush, as a disk that cannot write
// its entries would.
std::atomic<ino_t> carpeta_que_no_se_asienta{0};

extern "C" int fsync(int fd) {
  anotar_vaciado(fd);
  struct stat datos {};
  if (::fstat(fd, &datos) == 0 && S_ISDIR(datos.st_mode) && datos.st_ino == carpeta_que_no_se_asienta.load()) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  anotar_vaciado(fd);
  struct stat datos {};
  if (::fstat(fd, &datos) == 0 && S_ISREG(datos.st_mode) && datos.st_size == largo_que_no_se_asienta.load()) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace tovira {
namespace {

class DescargaUbicacion : public DescargaTest {
 protected:
  // Nothing but folders (none of them a link), anywhere below `carpeta`.
  static std::vector<std::string> entradas(const fs::path& carpeta) {
    std::vector<std::string> lista;
    for (const auto& e : fs::recursive_directory_iterator(carpeta)) {
      lista.push_back(fs::relative(e.path(), carpeta).generic_string() + (e.is_symlink() ? "@" : ""));
    }
    std::sort(lista.begin(), lista.end());
    return lista;
  }
};

TEST_F(DescargaUbicacion, UnFicheroLlamadoComoElParcialDeOtro) {
  // The index lists "datos/a" and "datos/a.part". The small one is in place
  // before the big one's second attempt looks for a partial file to resume.
  const std::string grande = contenido(1000, 1);
  const std::string pequeno = contenido(300, 2);
  const Fichero a = publicar("datos/a", grande);
  const Fichero a_part = publicar("datos/a.part", pequeno);
  servidor.encolar(ruta_de_objeto(a.sha256), {.estado = 500, .compuerta = "a.part en su sitio"});
  auto en_curso = std::async(std::launch::async, [&] { return texto(bajar({a, a_part})); });
  const bool colocado = esperar_hasta([&] { return leer(en_destino("datos/a.part")) == pequeno; });
  servidor.abrir("a.part en su sitio");
  ASSERT_TRUE(colocado);
  ASSERT_EQ(en_curso.get(), "ok");
  EXPECT_EQ(leer(en_destino("datos/a")), grande);
  EXPECT_EQ(leer(en_destino("datos/a.part")), pequeno);
  const auto p = pedidas(a);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].cuantas("Range"), 0u);
  EXPECT_EQ(hecho(), 1300u);
  EXPECT_EQ(ficheros(), 2u);
}

TEST_F(DescargaUbicacion, UnaActualizacionNoEscribeEnLaVersionInstalada) {
  // The copy phase of an update has linked "datos/a.part" of the new build
  // to the installed file of that name; the download of "datos/a" must not
  // take it for its partial file.
  prueba::CarpetaTemporal instalada;
  const fs::path viejo = instalada.ruta() / "datos" / "a.part";
  escribir(viejo, "de la versión 1");
  fs::create_directories(en_destino("datos"));
  fs::create_hard_link(viejo, en_destino("datos/a.part"));
  const Fichero a = publicar("datos/a", contenido(1000, 3));
  ASSERT_EQ(texto(bajar({a})), "ok");
  EXPECT_EQ(leer(en_destino("datos/a")), contenido(1000, 3));
  EXPECT_EQ(leer(viejo), "de la versión 1");
  EXPECT_EQ(fs::hard_link_count(viejo), 2u);
  const auto p = pedidas(a);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].cuantas("Range"), 0u);
}

TEST_F(DescargaUbicacion, NombresDeHasta255Bytes) {
  // A file system takes names of up to 255 bytes: every one of them is a
  // name a game file may have, downloaded, resumed or placed as a copy.
  unsigned semilla = 10;
  for (const std::size_t largo : {std::size_t{250}, std::size_t{252}, std::size_t{255}}) {
    SCOPED_TRACE(largo);
    const std::string nombre(largo, 'n');
    const Fichero f = publicar("largos/" + nombre, contenido(1000, ++semilla));
    Fichero otro = f;
    otro.ruta = "otros/" + std::string(largo, 'o');
    servidor.encolar(ruta_de_objeto(f.sha256), {.cortar_tras = 300});
    progreso = crear_progreso("demo");
    ASSERT_EQ(texto(bajar({f, otro})), "ok");
    EXPECT_EQ(leer(en_destino(f.ruta)), contenido(1000, semilla));
    EXPECT_EQ(leer(en_destino(otro.ruta)), contenido(1000, semilla));
    const auto p = pedidas(f);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].cabecera("Range"), "bytes=300-");
    EXPECT_EQ(hecho(), 1000u);
  }
}

TEST_F(DescargaUbicacion, LosParcialesSoloQuedanTrasUnFallo) {
  // One partial file per content, however many files carry it; it stays
  // after a failure and resumes; a call that succeeds leaves no folder of
  // partial files, also when it had nothing to fetch.
  const std::string datos = contenido(1000, 20);
  const Fichero a = publicar("a.bin", datos);
  Fichero b = a;
  b.ruta = "b/b.bin";
  servidor.encolar(ruta_de_objeto(a.sha256), {.cortar_tras = 400});
  servidor.fijar(ruta_de_objeto(a.sha256), {.estado = 404});
  EXPECT_EQ(texto(bajar({a, b})),
            "no se ha podido bajar a.bin (el servidor contesta 404 a " + ruta_de_objeto(a.sha256) + ")");
  EXPECT_EQ(entradas(carpeta.ruta() / carpeta_de_parciales), (std::vector<std::string>{a.sha256}));
  EXPECT_EQ(fs::file_size(parcial(a)), 400u);

  servidor.olvidar(ruta_de_objeto(a.sha256));
  servidor.borrar_registro();
  ASSERT_EQ(texto(bajar({a, b})), "ok");
  EXPECT_EQ(pedidas(a).at(0).cabecera("Range"), "bytes=400-");
  EXPECT_EQ(entradas(carpeta.ruta()), (std::vector<std::string>{"a.bin", "b", "b/b.bin"}));

  escribir(parcial(a), "de antes");
  ASSERT_EQ(texto(bajar({})), "ok");
  EXPECT_FALSE(fs::exists(carpeta.ruta() / carpeta_de_parciales));
}

TEST_F(DescargaUbicacion, UnEnlaceEnLugarDeUnaCarpetaNoSeSigue) {
  // Each case puts a link to a folder outside where the download needs a
  // folder of its own; the link goes, a real folder takes its place, and
  // nothing outside is written or removed.
  struct Caso {
    const char* nombre;
    std::string enlace;  // relative to the destination folder
    bool roto;           // the link points nowhere
    bool fuera_correcto;  // the folder outside already holds the right file
  };
  const std::vector<Caso> casos = {
      {"carpeta del fichero", "datos", false, false},
      {"carpeta honda", "datos/hondo", false, false},
      {"enlace roto", "datos", true, false},
      {"el fichero correcto, pero fuera", "datos/hondo", false, true},
      {"carpeta de los parciales", std::string(carpeta_de_parciales), false, false},
      {"carpeta de una copia", "copias", false, false},
  };
  unsigned semilla = 30;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const fs::path aqui = carpeta.ruta() / std::to_string(semilla);
    const fs::path fuera = carpeta.ruta() / ("fuera" + std::to_string(semilla));
    const std::string datos = contenido(3 * 1024 * 1024, ++semilla);
    const Fichero f = publicar("datos/hondo/mapa.bin", datos);
    Fichero copia = f;
    copia.ruta = "copias/mapa.bin";
    fs::create_directories(fuera);
    if (c.fuera_correcto) escribir(fuera / "mapa.bin", datos);
    fs::create_directories((aqui / c.enlace).parent_path());
    fs::create_directory_symlink(c.roto ? fuera / "no" : fuera, aqui / c.enlace);
    progreso = crear_progreso("demo");
    ASSERT_EQ(texto(bajar_y_colocar({f, copia}, aqui, ejecucion(base()), progreso)), "ok");
    EXPECT_EQ(leer(aqui / f.ruta), datos);
    EXPECT_EQ(leer(aqui / copia.ruta), datos);
    EXPECT_EQ(entradas(aqui), (std::vector<std::string>{"copias", "copias/mapa.bin", "datos", "datos/hondo",
                                                        "datos/hondo/mapa.bin"}));
    EXPECT_EQ(entradas(fuera), c.fuera_correcto ? std::vector<std::string>{"mapa.bin"} : std::vector<std::string>{});
    EXPECT_EQ(pedidas(f).size(), 1u);
    EXPECT_EQ(ficheros(), 1u);
  }
}

TEST_F(DescargaUbicacion, CadaObjetoEstaEnElDiscoAntesDeLaRespuesta) {
  // What the call answers success for is flushed: each file's data (by the
  // inode it has when flushed, the one it keeps when renamed) and every
  // folder that holds a new entry. A file found already right is flushed
  // too: an earlier run may have named it without flushing it.
  const Fichero a = publicar("a.bin", contenido(3 * 1024 * 1024 + 5, 40));
  const Fichero b = publicar("datos/hondo/b.bin", contenido(1000, 41));
  Fichero c = b;
  c.ruta = "otra/c.bin";
  const std::string ya = contenido(5000, 42);
  const Fichero d = publicar("ya/d.bin", ya);
  escribir(en_destino(d.ruta), ya);
  ASSERT_EQ(texto(bajar({a, b, c, d})), "ok");
  EXPECT_TRUE(pedidas(d).empty());
  const auto id = [](const fs::path& ruta) {
    struct stat datos {};
    EXPECT_EQ(::stat(ruta.c_str(), &datos), 0) << ruta;
    return std::pair<dev_t, ino_t>{datos.st_dev, datos.st_ino};
  };
  std::lock_guard<std::mutex> cerrojo(cerrojo_de_vaciados);
  for (const char* ruta : {"a.bin", "datos/hondo/b.bin", "ya/d.bin", "", "datos", "datos/hondo", "otra"}) {
    SCOPED_TRACE(ruta);
    EXPECT_TRUE(vaciados().contains(id(en_destino(ruta))));
  }
}

TEST_F(DescargaUbicacion, UnObjetoQueNoLlegaAlDiscoEsUnFallo) {
  // The flushes run beside the transfers, on threads of their own: a failed
  // one is still the call's answer once every object has ended, the further
  // files are not placed, and a failed object is told before it.
  struct Caso {
    const char* nombre;
    bool otro_falla;
  };
  for (const Caso c : {Caso{"solo el vaciado", false}, Caso{"y un objeto que no llega", true}}) {
    SCOPED_TRACE(c.nombre);
    prueba::CarpetaTemporal aqui;
    const Fichero a = publicar("a.bin", contenido(2 * 1024 * 1024 + 7, 50));
    Fichero copia = a;
    copia.ruta = "copias/a.bin";
    const Fichero b = publicar("b.bin", contenido(3000, c.otro_falla ? 52 : 51));
    if (c.otro_falla) servidor.fijar(ruta_de_objeto(b.sha256), {.estado = 404});
    progreso = crear_progreso("demo");
    largo_que_no_se_asienta = static_cast<off_t>(a.bytes);
    const std::string respuesta =
        texto(bajar_y_colocar({a, copia, b}, aqui.ruta(), ejecucion(base()), progreso));
    largo_que_no_se_asienta = -1;
    EXPECT_EQ(respuesta, c.otro_falla ? "no se ha podido bajar b.bin (el servidor contesta 404 a " +
                                            ruta_de_objeto(b.sha256) + ")"
                                      : "no se puede escribir " + (aqui.ruta() / "a.bin").string() + ": " +
                                            texto_de_errno(EIO));
    EXPECT_EQ(leer(aqui.ruta() / "a.bin"), contenido(2 * 1024 * 1024 + 7, 50));
    EXPECT_FALSE(fs::exists(aqui.ruta() / "copias"));
    if (!c.otro_falla) {
      EXPECT_EQ(leer(aqui.ruta() / "b.bin"), contenido(3000, 51));
    }
  }
}

}  // namespace
}  // namespace tovira

namespace tovira {
namespace {

TEST_F(DescargaUbicacion, UnaCarpetaQueNoLlegaAlDiscoEsUnFalloQueLaNombra) {
  // The call answers success only once every folder's entries are on the
  // disk: a record may name them at once.
  prueba::CarpetaTemporal aqui;
  fs::create_directories(aqui.ruta() / "datos" / "hondo");
  const Fichero a = publicar("datos/hondo/a.bin", contenido(3000, 61));
  struct stat datos {};
  ASSERT_EQ(::stat((aqui.ruta() / "datos").c_str(), &datos), 0);
  carpeta_que_no_se_asienta = datos.st_ino;
  progreso = crear_progreso("demo");
  const std::string respuesta = texto(bajar_y_colocar({a}, aqui.ruta(), ejecucion(base()), progreso));
  carpeta_que_no_se_asienta = 0;
  EXPECT_EQ(respuesta, "no se puede escribir " + (aqui.ruta() / "datos").string() + ": " + texto_de_errno(EIO));
  EXPECT_EQ(leer(aqui.ruta() / "datos/hondo/a.bin"), contenido(3000, 61));
}

}  // namespace
}  // namespace tovira
