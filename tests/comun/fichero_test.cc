// The file layer: a bounded read that never waits on what is not a file, a
// whole-file replace that never writes through a link, a copy held to its
// size, a link, rename or copy into place, and openings and listings that
// own what they opened.
#include "comun/fichero.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comun/carpeta_temporal.h"
#include "comun/ficheros_prueba.h"
#include "comun/inamovible.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using prueba::escribir;
using prueba::leer;

TEST(LeerFicheroRegular, SoloLeeFicherosYNuncaPasaDelTope) {
  prueba::CarpetaTemporal carpeta;
  const fs::path aqui = carpeta.ruta();
  escribir(aqui / "corto", "cuatro b");
  escribir(aqui / "largo", std::string(100, 'x'));
  fs::create_directory(aqui / "carpeta");
  ASSERT_EQ(::mkfifo((aqui / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", aqui / "cero");
  fs::create_symlink(aqui / "corto", aqui / "enlace");
  struct Caso {
    const char* nombre;
    std::uint64_t tope;
    std::string esperado;  // the content, or "error: " and the text
  };
  const std::vector<Caso> casos = {
      {"corto", 8, "cuatro b"},
      {"enlace", 8, "cuatro b"},  // a final link to a regular file is read
      {"largo", 99, "error: es más grande de lo que se espera (99 bytes)"},
      {"largo", 100, std::string(100, 'x')},
      {"carpeta", 100, "error: Is a directory"},
      {"fifo", 100, "error: no es un fichero normal"},
      {"cero", 100, "error: no es un fichero normal"},
      {"no-existe", 100, "error: No such file or directory"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const auto r = leer_fichero_regular(aqui / c.nombre, c.tope);
    EXPECT_EQ(r ? *r : "error: " + r.error(), c.esperado);
  }
}

TEST(ReemplazarEntero, LoQueHayEnLugarDelTemporalSeQuitaSinSeguirlo) {
  struct Caso {
    const char* nombre;
    std::function<void(const fs::path& nuevo, const fs::path& fuera)> preparar;
  };
  const std::vector<Caso> casos = {
      {"nada", [](const fs::path&, const fs::path&) {}},
      {"un temporal viejo", [](const fs::path& n, const fs::path&) { escribir(n, "a medias"); }},
      {"un enlace a un fichero de fuera", [](const fs::path& n, const fs::path& f) { fs::create_symlink(f, n); }},
      {"un FIFO", [](const fs::path& n, const fs::path&) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); }},
      {"una carpeta con algo dentro, y un enlace a fuera",
       [](const fs::path& n, const fs::path& f) {
         escribir(n / "algo", "x");
         fs::create_symlink(f, n / "enlace");
       }},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    prueba::CarpetaTemporal carpeta;
    const fs::path destino = carpeta.ruta() / "registro.json";
    const fs::path fuera = carpeta.ruta() / "ajeno";
    escribir(destino, "viejo");
    escribir(fuera, "no se toca");
    c.preparar(carpeta.ruta() / "registro.json.nuevo", fuera);
    const FalloDeDisco f = reemplazar_entero(destino, "nuevo", 0640);
    EXPECT_FALSE(f) << texto_de_errno(f.error);
    EXPECT_EQ(leer(destino), "nuevo");
    EXPECT_EQ(leer(fuera), "no se toca");
    EXPECT_FALSE(fs::exists(fs::symlink_status(carpeta.ruta() / "registro.json.nuevo")));
    EXPECT_EQ(fs::status(destino).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
}

TEST(ReemplazarEntero, UnFalloDiceEnQuePasoYConQueFichero) {
  prueba::CarpetaTemporal carpeta;
  // The folder is missing: the temporary file cannot be made.
  const fs::path sin_carpeta = carpeta.ruta() / "no" / "registro.json";
  FalloDeDisco f = reemplazar_entero(sin_carpeta, "x");
  ASSERT_TRUE(f);
  EXPECT_EQ(f.paso, FalloDeDisco::Paso::escribir);
  EXPECT_EQ(f.ruta, carpeta.ruta() / "no" / "registro.json.nuevo");
  EXPECT_EQ(f.error, ENOENT);
  // A folder stands under the final name: the rename fails.
  fs::create_directories(carpeta.ruta() / "registro.json" / "dentro");
  f = reemplazar_entero(carpeta.ruta() / "registro.json", "x");
  ASSERT_TRUE(f);
  EXPECT_EQ(f.paso, FalloDeDisco::Paso::renombrar);
  EXPECT_EQ(f.ruta, carpeta.ruta() / "registro.json");
  EXPECT_EQ(f.error, EISDIR);
}

// Every call that can fail says with what errno, at which step and, for a
// walk or a removal, at which entry below where it started.
TEST(FalloDeDisco, DiceElErrnoYElPaso) {
  prueba::CarpetaTemporal carpeta;
  ASSERT_EQ(::mkfifo((carpeta.ruta() / "fifo").c_str(), 0600), 0);
  escribir(carpeta.ruta() / "f", "x");
  const Apertura raiz = abrir_carpeta(carpeta.ruta(), SiFalta::fallar);
  ASSERT_TRUE(raiz);
  using Paso = FalloDeDisco::Paso;
  struct Caso {
    const char* nombre;
    std::function<FalloDeDisco()> llamar;
    int error;
    Paso paso;
    std::string ruta;
  };
  const std::vector<Caso> casos = {
      {"escribir en un descriptor cerrado", [] { return escribir_todo(-1, "x", 1); }, EBADF, Paso::escribir, ""},
      {"cerrar un descriptor cerrado", [] { return Descriptor(-1).cerrar(); }, EBADF, Paso::cerrar, ""},
      {"asentar una carpeta que falta", [&] { return asentar_carpeta(carpeta.ruta() / "no"); }, ENOENT, Paso::abrir,
       ""},
      {"intercambiar lo que falta", [&] { return intercambiar_entre({raiz.get(), "no"}, {raiz.get(), "f"}); }, ENOENT,
       Paso::intercambiar, ""},
      {"asentar un árbol que falta", [&] { return asentar_arbol(carpeta.ruta() / "no"); }, ENOENT, Paso::abrir, ""},
      {"recorrer lo que no es carpeta", [&] { return recorrer_arbol(raiz.get(), "f", {}); }, ENOTDIR, Paso::abrir,
       "f"},
      {"hacer ejecutable un FIFO", [&] { return hacer_ejecutable_en(raiz.get(), "fifo"); }, EINVAL, Paso::abrir, ""},
      {"copiar de más", [&] { return copiar_regular({raiz.get(), "f"}, {raiz.get(), "g"}, {0, 0644}); }, EFBIG,
       Paso::copiar, ""},
      {"copiar donde no se puede quitar lo que hay",
       [&] { return copiar_regular({raiz.get(), "f"}, {-1, "g"}, {1, 0644}); }, EBADF, Paso::borrar, "g"},
      {"leer de un descriptor cerrado",
       [] { return leer_acotado(-1, 1, [](std::string_view) { return 0; }).fallo; }, EBADF, Paso::leer, ""},
      {"poner donde no se puede quitar lo que hay",
       [&] { return poner_regular({raiz.get(), "f"}, {-1, "g"}, Atajo::enlazar, {1, 0644}).fallo; }, EBADF,
       Paso::borrar, "g"},
      {"borrar lo que no se puede quitar", [] { return borrar_arbol(-1, "x"); }, EBADF, Paso::borrar, "x"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const FalloDeDisco f = c.llamar();
    EXPECT_TRUE(f);
    EXPECT_EQ(f.error, c.error) << texto_de_errno(f.error);
    EXPECT_EQ(f.paso, c.paso);
    EXPECT_EQ(f.ruta.string(), c.ruta);
  }
  EXPECT_FALSE(FalloDeDisco{});
  EXPECT_FALSE(asentar_carpeta(carpeta.ruta()));
}

// Where a link, a file or a FIFO stands in one of the program's own folders,
// a real folder takes its place; what a link pointed to is never touched.
TEST(AbrirCarpetaPropia, LoQueOcupaSuSitioSeQuitaComoTal) {
  prueba::CarpetaTemporal carpeta;
  escribir(carpeta.ruta() / "fuera" / "suyo.txt", "de otro");
  struct Caso {
    const char* nombre;
    std::function<void(const fs::path&)> poner;
  };
  const std::vector<Caso> casos = {
      {"nada", [](const fs::path&) {}},
      {"una carpeta con lo suyo", [](const fs::path& p) { escribir(p / "dentro", "se queda"); }},
      {"un fichero", [](const fs::path& p) { escribir(p, "x"); }},
      {"un FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"un enlace a una carpeta de fuera",
       [&](const fs::path& p) { fs::create_directory_symlink(carpeta.ruta() / "fuera", p); }},
      {"un enlace roto", [](const fs::path& p) { fs::create_symlink("no-existe", p); }},
  };
  const Apertura raiz = abrir_carpeta(carpeta.ruta(), SiFalta::fallar);
  int vez = 0;
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    const std::string nombre = "propia" + std::to_string(++vez);
    caso.poner(carpeta.ruta() / nombre);
    const Apertura abierta = abrir_carpeta_propia(raiz.get(), nombre);
    ASSERT_TRUE(abierta) << texto_de_errno(abierta.error());
    EXPECT_FALSE(fs::is_symlink(carpeta.ruta() / nombre));
    EXPECT_TRUE(fs::is_directory(carpeta.ruta() / nombre));
  }
  EXPECT_EQ(leer(carpeta.ruta() / "propia2" / "dentro"), "se queda");
  EXPECT_EQ(leer(carpeta.ruta() / "fuera" / "suyo.txt"), "de otro");
}

// Four download jobs open the partial files' folder at once while a file
// stands there: each gets the one real folder, and none removes the folder
// (with what another job already put in it) that a neighbour made meanwhile.
TEST(AbrirCarpetaPropia, VariosALaVezSobreUnFicheroTienenLaMismaCarpeta) {
  prueba::CarpetaTemporal carpeta;
  const Apertura raiz = abrir_carpeta(carpeta.ruta(), SiFalta::fallar);
  for (int ronda = 0; ronda < 200; ++ronda) {
    SCOPED_TRACE(ronda);
    const std::string nombre = "parciales" + std::to_string(ronda);
    escribir(carpeta.ruta() / nombre, "x");
    std::vector<int> errores(4, 0);
    {
      std::vector<std::jthread> trabajos;
      for (std::size_t i = 0; i < errores.size(); ++i) {
        trabajos.emplace_back([&, i] {
          const Apertura dentro = abrir_carpeta_propia(raiz.get(), nombre);
          if (!dentro) {
            errores[i] = dentro.error();
            return;
          }
          const std::string suyo = "parcial" + std::to_string(i);
          const int fd = ::openat(dentro.get(), suyo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          errores[i] = fd < 0 ? errno : 0;
          if (fd >= 0) ::close(fd);
        });
      }
    }
    for (const int error : errores) ASSERT_EQ(error, 0) << texto_de_errno(error);
    std::vector<std::string> dentro;
    for (const auto& entrada : fs::directory_iterator(carpeta.ruta() / nombre)) dentro.push_back(entrada.path().filename());
    std::sort(dentro.begin(), dentro.end());
    ASSERT_EQ(dentro, (std::vector<std::string>{"parcial0", "parcial1", "parcial2", "parcial3"}));
  }
}

// A copy reads only a regular file, never through a final link, never more
// than its listed size + 1 bytes, and leaves nothing behind when it fails.
TEST(CopiarRegular, SoloDeUnFicheroYNuncaPasaDeSuTamano) {
  prueba::CarpetaTemporal carpeta;
  escribir(carpeta.ruta() / "fuera.txt", "de otro");
  struct Caso {
    const char* nombre;
    std::function<void(const fs::path&)> poner;
    std::uint64_t bytes;
    int error;
  };
  const std::vector<Caso> casos = {
      {"un fichero", [](const fs::path& p) { escribir(p, "contenido"); }, 9, 0},
      {"un fichero vacío", [](const fs::path& p) { escribir(p, ""); }, 0, 0},
      {"más largo de lo listado", [](const fs::path& p) { escribir(p, "contenido"); }, 8, EFBIG},
      {"más corto de lo listado", [](const fs::path& p) { escribir(p, "contenido"); }, 10, ENODATA},
      {"un FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 9, EINVAL},
      {"un enlace a un fichero", [&](const fs::path& p) { fs::create_symlink(carpeta.ruta() / "fuera.txt", p); }, 7,
       ELOOP},
      {"un enlace a /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 9, ELOOP},
      {"una carpeta", [](const fs::path& p) { fs::create_directory(p); }, 9, EISDIR},
  };
  const Apertura raiz = abrir_carpeta(carpeta.ruta(), SiFalta::fallar);
  int vez = 0;
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    const std::string origen = "origen" + std::to_string(++vez);
    const std::string destino = "destino" + std::to_string(vez);
    caso.poner(carpeta.ruta() / origen);
    // What stood at the target is replaced, never written through.
    fs::create_symlink(carpeta.ruta() / "fuera.txt", carpeta.ruta() / destino);
    std::string visto;
    const auto por_trozo = [&](const char* d, std::size_t n) { visto.append(d, n); };
    const FalloDeDisco f =
        copiar_regular({raiz.get(), origen.c_str()}, {raiz.get(), destino.c_str()}, {caso.bytes, 0750, {}, por_trozo});
    EXPECT_EQ(f.error, caso.error) << texto_de_errno(f.error);
    EXPECT_EQ(leer(carpeta.ruta() / "fuera.txt"), "de otro");
    if (caso.error != 0) {
      // No copy at all: a source that cannot be read leaves the target as it was.
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(carpeta.ruta() / destino)));
      continue;
    }
    EXPECT_FALSE(fs::is_symlink(carpeta.ruta() / destino));
    EXPECT_EQ(leer(carpeta.ruta() / destino), leer(carpeta.ruta() / origen));
    EXPECT_EQ(visto, leer(carpeta.ruta() / origen));
    EXPECT_EQ(fs::status(carpeta.ruta() / destino).permissions(), fs::perms(0750));
  }

  // A cancel stops the copy between pieces, with nothing left.
  escribir(carpeta.ruta() / "grande", std::string(3 << 20, 'g'));
  const Cancelacion cancelacion = nueva_cancelacion();
  int piezas = 0;
  EXPECT_EQ(copiar_regular({raiz.get(), "grande"}, {raiz.get(), "copia"}, {3 << 20, 0644, cancelacion,
                                                                            [&](const char*, std::size_t) {
                                                                              ++piezas;
                                                                              cancelacion->store(true);
                                                                            }}).error,
            ECANCELED);
  EXPECT_EQ(piezas, 1);
  EXPECT_FALSE(fs::exists(carpeta.ruta() / "copia"));
}

// The executable's mode is the program's own, whatever the file had (a
// set-user-id, world-writable leftover included), and is given to the file
// itself, never through a link.
TEST(HacerEjecutableEn, SoloAlFicheroMismo) {
  prueba::CarpetaTemporal carpeta;
  escribir(carpeta.ruta() / "juego", "x");
  ASSERT_EQ(::chmod((carpeta.ruta() / "juego").c_str(), 06777), 0);
  escribir(carpeta.ruta() / "fuera", "x");
  fs::permissions(carpeta.ruta() / "fuera", fs::perms(0644));
  fs::create_symlink(carpeta.ruta() / "fuera", carpeta.ruta() / "enlace");
  const Apertura raiz = abrir_carpeta(carpeta.ruta(), SiFalta::fallar);
  EXPECT_EQ(hacer_ejecutable_en(raiz.get(), "juego").error, 0);
  struct stat datos {};
  ASSERT_EQ(::stat((carpeta.ruta() / "juego").c_str(), &datos), 0);
  EXPECT_EQ(datos.st_mode & 07777, 0755u);
  EXPECT_EQ(hacer_ejecutable_en(raiz.get(), "enlace").error, ELOOP);
  EXPECT_EQ(fs::status(carpeta.ruta() / "fuera").permissions(), fs::perms(0644));
}

// A bounded read hands on every byte up to its bound, in order and in pieces
// of the asked size, and never reads past the bound, even from a source that
// never ends; a piece refused, or a cancel, stops it with that errno.
TEST(LeerAcotado, NuncaPasaDelLimiteYEntregaLasPiezasEnOrden) {
  prueba::CarpetaTemporal carpeta;
  escribir(carpeta.ruta() / "diez", "0123456789");
  struct Caso {
    const char* fichero;
    std::uint64_t hasta;
    std::string esperado;
  };
  const std::vector<Caso> casos = {
      {"diez", 0, ""},
      {"diez", 4, "0123"},
      {"diez", 10, "0123456789"},
      {"diez", 11, "0123456789"},  // one byte past the size tells a longer file: none here
      {"diez", 1000, "0123456789"},
      {"/dev/zero", 7, std::string(7, '\0')},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.fichero) + " hasta " + std::to_string(c.hasta));
    const fs::path ruta = c.fichero[0] == '/' ? fs::path(c.fichero) : carpeta.ruta() / c.fichero;
    const Descriptor fd(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    std::string visto;
    const Leido leido = leer_acotado(fd.get(), c.hasta, [&](std::string_view pieza) {
      EXPECT_LE(pieza.size(), 3u);
      visto.append(pieza);
      return 0;
    }, 3);
    EXPECT_EQ(leido.fallo.error, 0);
    EXPECT_EQ(leido.bytes, c.esperado.size());
    EXPECT_EQ(visto, c.esperado);
  }

  const Descriptor fd(::open((carpeta.ruta() / "diez").c_str(), O_RDONLY | O_CLOEXEC));
  int piezas = 0;
  const Leido parado = leer_acotado(fd.get(), 100, [&](std::string_view) { return ++piezas == 2 ? ENOSPC : 0; }, 3);
  EXPECT_EQ(parado.fallo.error, ENOSPC);
  EXPECT_EQ(parado.bytes, 6u);
  const Cancelacion cancelacion = nueva_cancelacion();
  cancelacion->store(true);
  const Leido cancelado = leer_acotado(fd.get(), 100, [](std::string_view) { return 0; }, 3, cancelacion);
  EXPECT_EQ(cancelado.fallo.error, ECANCELED);
  EXPECT_EQ(cancelado.bytes, 0u);
}

// A folder on another file system than the test's temporary folder (a tmpfs
// where there is one), so that no link or rename can reach across.
class CarpetaEnOtroDisco {
 public:
  CarpetaEnOtroDisco() {
    std::string plantilla = "/dev/shm/tovira-prueba-XXXXXX";
    if (::mkdtemp(plantilla.data()) != nullptr) ruta_ = plantilla;
  }
  CarpetaEnOtroDisco(const CarpetaEnOtroDisco&) = delete;
  CarpetaEnOtroDisco& operator=(const CarpetaEnOtroDisco&) = delete;
  ~CarpetaEnOtroDisco() {
    std::error_code error;
    if (!ruta_.empty()) fs::remove_all(ruta_, error);
  }
  // Empty when there is no such folder here.
  const fs::path& ruta() const { return ruta_; }

 private:
  fs::path ruta_;
};

bool mismo_disco(const fs::path& a, const fs::path& b) {
  struct stat da {}, db {};
  return ::stat(a.c_str(), &da) == 0 && ::stat(b.c_str(), &db) == 0 && da.st_dev == db.st_dev;
}

// A file is put in place by a hard link or a rename where the file system
// allows it, and by a checked copy of the listed size and mode where it does
// not; what stood at the target is replaced as itself, never written through.
TEST(PonerRegular, AtajoEnElMismoDiscoYCopiaEntreDiscos) {
  prueba::CarpetaTemporal carpeta;
  CarpetaEnOtroDisco otro;
  escribir(carpeta.ruta() / "fuera.txt", "de otro");
  struct Caso {
    const char* nombre;
    Atajo atajo;
    bool entre_discos;
    Via via;
    bool origen_queda;
  };
  const std::vector<Caso> casos = {
      {"enlace", Atajo::enlazar, false, Via::atajo, true},
      {"renombre", Atajo::renombrar, false, Via::atajo, false},
      {"enlace entre discos", Atajo::enlazar, true, Via::copia, true},
      {"renombre entre discos", Atajo::renombrar, true, Via::copia, true},
  };
  const Apertura aqui = abrir_carpeta(carpeta.ruta(), SiFalta::fallar);
  int vez = 0;
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    if (caso.entre_discos && (otro.ruta().empty() || mismo_disco(otro.ruta(), carpeta.ruta()))) {
      GTEST_SKIP() << "no hay aquí otro sistema de ficheros en /dev/shm";
    }
    const fs::path de = caso.entre_discos ? otro.ruta() : carpeta.ruta();
    const Apertura origen = abrir_carpeta(de, SiFalta::fallar);
    const std::string fuente = "o" + std::to_string(++vez);
    const std::string nombre = "f" + std::to_string(vez);
    escribir(de / fuente, "contenido");
    fs::create_symlink(carpeta.ruta() / "fuera.txt", carpeta.ruta() / nombre);
    std::string visto;
    const Puesta puesta =
        poner_regular({origen.get(), fuente.c_str()}, {aqui.get(), nombre.c_str()}, caso.atajo,
                      CopiaPedida{9, 0640, {}, [&](const char* d, std::size_t n) { visto.append(d, n); }});
    EXPECT_EQ(puesta.fallo.error, 0) << texto_de_errno(puesta.fallo.error);
    EXPECT_EQ(puesta.via, caso.via);
    EXPECT_EQ(leer(carpeta.ruta() / "fuera.txt"), "de otro");
    EXPECT_FALSE(fs::is_symlink(carpeta.ruta() / nombre));
    EXPECT_EQ(leer(carpeta.ruta() / nombre), "contenido");
    EXPECT_EQ(fs::exists(de / fuente), caso.origen_queda);
    EXPECT_EQ(visto, caso.via == Via::copia ? "contenido" : "");
    if (caso.via == Via::copia) {
      EXPECT_EQ(fs::status(carpeta.ruta() / nombre).permissions(), fs::perms(0640));
    }
  }
}

// A copy between disks is held to the listed size like any copy.
TEST(PonerRegular, UnaCopiaDeOtroTamanoFallaSinDejarNada) {
  prueba::CarpetaTemporal carpeta;
  CarpetaEnOtroDisco otro;
  if (otro.ruta().empty() || mismo_disco(otro.ruta(), carpeta.ruta())) {
    GTEST_SKIP() << "no hay aquí otro sistema de ficheros en /dev/shm";
  }
  escribir(otro.ruta() / "f", "contenido");
  const Apertura origen = abrir_carpeta(otro.ruta(), SiFalta::fallar);
  const Apertura aqui = abrir_carpeta(carpeta.ruta(), SiFalta::fallar);
  for (const Atajo atajo : {Atajo::enlazar, Atajo::renombrar}) {
    const Puesta puesta = poner_regular({origen.get(), "f"}, {aqui.get(), "f"}, atajo, CopiaPedida{4, 0644});
    EXPECT_EQ(puesta.fallo.error, EFBIG);
    EXPECT_FALSE(fs::exists(fs::symlink_status(carpeta.ruta() / "f")));
  }
}

// An opening owns what it opened: the descriptor is closed with it unless
// taken, and a failed one keeps its errno.
TEST(Apertura, CierraLoQueAbrioSalvoQueSeTome) {
  prueba::CarpetaTemporal carpeta;
  const auto abierto = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int fd = -1;
  {
    const Apertura a = abrir_carpeta(carpeta.ruta(), SiFalta::fallar);
    ASSERT_TRUE(a);
    fd = a.get();
    EXPECT_TRUE(abierto(fd));
  }
  EXPECT_FALSE(abierto(fd));
  Descriptor tomado = abrir_carpeta(carpeta.ruta(), SiFalta::fallar).tomar();
  EXPECT_TRUE(abierto(tomado.get()));
  const Apertura fallida = abrir_carpeta(carpeta.ruta() / "no-existe", SiFalta::fallar);
  EXPECT_FALSE(fallida);
  EXPECT_EQ(fallida.get(), -1);
  EXPECT_EQ(fallida.error(), ENOENT);
  // A walk that stops half way closes what it had opened on the way.
  const int antes = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(antes);
  fs::create_directories(carpeta.ruta() / "a" / "b");
  const Apertura a_medias = abrir_debajo(tomado.get(), "a/b/c/d", SiFalta::fallar);
  EXPECT_EQ(a_medias.error(), ENOENT);
  const int despues = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(despues);
  EXPECT_EQ(despues, antes);
}

// A listing gives every name but "." and "..", and closes the descriptor it
// was given on every path: at its end, and when what it was given is not a
// folder (which `fdopendir` refuses).
TEST(CaminoDeCarpetas, CadaPasoAbreSoloLoQueNoComparteConElAnterior) {
  // Paths deeper than the folders it keeps open, made as the walk goes,
  // then reached again in another order: each answer is the folder the path
  // names, and a path that shares its first folders with the last one
  // enters only the rest.
  prueba::CarpetaTemporal carpeta;
  const Apertura raiz = abrir_carpeta(carpeta.ruta(), SiFalta::fallar);
  ASSERT_TRUE(raiz);
  std::string hondo;
  for (std::size_t i = 0; i < CaminoDeCarpetas::niveles_guardados + 12; ++i) hondo += (i ? "/" : "") + std::to_string(i % 3);
  const std::string hermano = hondo.substr(0, hondo.rfind('/')) + "/otra";
  const auto es = [&](int fd, const std::string& ruta) {
    struct stat a {}, b {};
    return fd >= 0 && ::fstat(fd, &a) == 0 && ::stat((carpeta.ruta() / ruta).c_str(), &b) == 0 && a.st_ino == b.st_ino;
  };
  CaminoDeCarpetas creando(raiz.get(), SiFalta::crear);
  EXPECT_TRUE(es(creando.abrir(hondo), hondo));
  EXPECT_EQ(creando.entradas(), CaminoDeCarpetas::niveles_guardados + 12);
  EXPECT_TRUE(es(creando.abrir(hermano), hermano));
  EXPECT_TRUE(es(creando.abrir("x/y"), "x/y"));
  EXPECT_TRUE(es(creando.abrir(""), ""));
  fs::create_symlink(carpeta.ruta() / "x", carpeta.ruta() / "enlace");
  escribir(carpeta.ruta() / "x/fichero", "no es una carpeta");

  CaminoDeCarpetas camino(raiz.get(), SiFalta::fallar);
  EXPECT_TRUE(es(camino.abrir("0/1/2"), "0/1/2"));
  EXPECT_EQ(camino.entradas(), 3u);
  EXPECT_TRUE(es(camino.abrir("0/1/2/0/1"), "0/1/2/0/1"));
  EXPECT_TRUE(es(camino.abrir("0/1"), "0/1"));
  EXPECT_EQ(camino.entradas(), 5u);
  EXPECT_TRUE(es(camino.abrir("x/y"), "x/y"));
  EXPECT_EQ(camino.entradas(), 7u);
  struct Caso {
    const char* ruta;
    int error;
  } fallidas[] = {{"x/falta/z", ENOENT}, {"enlace/y", ENOTDIR}, {"x/fichero", ENOTDIR}};
  for (const Caso& c : fallidas) {
    SCOPED_TRACE(c.ruta);
    EXPECT_EQ(camino.abrir(c.ruta), -1);
    EXPECT_EQ(camino.error(), c.error);
  }
  // What was held before a failure still serves, and the deep paths are
  // found again, the part below what it keeps entered anew each time.
  EXPECT_TRUE(es(camino.abrir("x/y"), "x/y"));
  EXPECT_TRUE(es(camino.abrir(hondo), hondo));
  EXPECT_TRUE(es(camino.abrir(hermano), hermano));
  CaminoDeCarpetas siguiendo(raiz.get(), SiFalta::fallar, SiEnlace::seguir);
  EXPECT_TRUE(es(siguiendo.abrir("enlace/y"), "x/y"));
}

TEST(ListaDeCarpeta, DaLosNombresYCierraSuDescriptor) {
  prueba::CarpetaTemporal carpeta;
  escribir(carpeta.ruta() / "fichero", "x");
  fs::create_directory(carpeta.ruta() / "carpeta");
  const auto abierto = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int fd = -1;
  {
    Apertura a = abrir_carpeta(carpeta.ruta(), SiFalta::fallar);
    ASSERT_TRUE(a);
    fd = a.get();
    ListaDeCarpeta lista(std::move(a));
    std::vector<std::string> nombres;
    while (const dirent* e = lista.siguiente()) nombres.emplace_back(e->d_name);
    EXPECT_EQ(lista.error(), 0);
    std::sort(nombres.begin(), nombres.end());
    EXPECT_EQ(nombres, (std::vector<std::string>{"carpeta", "fichero"}));
    EXPECT_TRUE(abierto(fd));
  }
  EXPECT_FALSE(abierto(fd));
  Apertura f = abrir_regular_en(abrir_carpeta(carpeta.ruta(), SiFalta::fallar).get(), "fichero");
  ASSERT_TRUE(f);
  fd = f.get();
  const ListaDeCarpeta de_un_fichero(std::move(f));
  EXPECT_EQ(de_un_fichero.error(), ENOTDIR);
  EXPECT_FALSE(abierto(fd));
  ListaDeCarpeta de_nada(Apertura::fallida(ENOENT));
  EXPECT_EQ(de_nada.siguiente(), nullptr);
  EXPECT_EQ(de_nada.error(), ENOENT);
}

// The texts of a failed file operation, as every module gives them.
TEST(TextosDeFichero, NoSePuedeConLoQueYLaCausa) {
  EXPECT_EQ(texto_no_se_puede_crear("/j/v2", "Permission denied"), "no se puede crear /j/v2: Permission denied");
  EXPECT_EQ(texto_no_se_puede_escribir("a b", "x"), "no se puede escribir a b: x");
  EXPECT_EQ(texto_no_se_puede("escribir en", "p", "No space left on device"),
            "no se puede escribir en p: No space left on device");
  EXPECT_EQ(texto_de_errno(ENOENT), "No such file or directory");
  // From a failure: the entry it names below where the call started, or that place itself.
  const FalloDeDisco lleno{.error = ENOSPC, .paso = FalloDeDisco::Paso::escribir, .ruta = "datos/a.bin"};
  EXPECT_EQ(texto_de_fallo_bajo("escribir", "/j/v2", lleno), "no se puede escribir /j/v2/datos/a.bin: No space left on device");
  EXPECT_EQ(texto_de_fallo_bajo("crear", "/j/v2", FalloDeDisco{.error = EACCES}), "no se puede crear /j/v2: Permission denied");
  EXPECT_EQ(texto_de_fallo("colocar", "la versión nueva", lleno), "no se puede colocar la versión nueva: No space left on device");
}

}  // namespace
}  // namespace tovira

namespace tovira {
namespace {

// Makes `honda` folders "d" one inside the other below `carpeta`/`nombre`,
// with a file "f" in every hundredth, one descriptor at a time (the paths
// are far longer than a path may be). Gives the deepest folder, open.
Descriptor arbol_hondo(int carpeta, const std::string& nombre, int honda) {
  EXPECT_EQ(::mkdirat(carpeta, nombre.c_str(), 0755), 0);
  Descriptor actual(::openat(carpeta, nombre.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < honda && actual.get() >= 0; ++i) {
    if (i % 100 == 0) {
      const Descriptor f(::openat(actual.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      EXPECT_GE(f.get(), 0);
    }
    EXPECT_EQ(::mkdirat(actual.get(), "d", 0755), 0);
    actual = Descriptor(::openat(actual.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return actual;
}

// Runs `cuerpo` on a thread of a small stack, with few descriptors left to
// the process, as a program meets them with the common limit and a deep tree.
void con_poca_pila_y_pocos_descriptores(const std::function<void()>& cuerpo) {
  rlimit antes{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &antes), 0);
  rlimit pocos = antes;
  pocos.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &pocos), 0);
  pthread_attr_t atributos;
  ::pthread_attr_init(&atributos);
  ::pthread_attr_setstacksize(&atributos, 256 * 1024);
  pthread_t hilo;
  auto* c = new std::function<void()>(cuerpo);
  const int creado = ::pthread_create(&hilo, &atributos, [](void* p) -> void* {
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
    (*f)();
    return nullptr;
  }, c);
  ::pthread_attr_destroy(&atributos);
  if (creado == 0) ::pthread_join(hilo, nullptr);
  else delete c;
  ::setrlimit(RLIMIT_NOFILE, &antes);
  ASSERT_EQ(creado, 0);
}

// A tree of any depth is flushed and removed whole, with few descriptors
// and a small stack; what cannot go is named, and the rest goes all the same.
TEST(BorrarArbol, CualquierHonduraConPocosDescriptoresYPocaPila) {
  prueba::CarpetaTemporal carpeta;
  // The deepest tree lies in memory where the machine has it (/dev/shm), so
  // its 9,000 flushes cost nothing.
  std::string en_memoria = "/dev/shm/tovira-hondo-XXXXXX";
  const bool hay_memoria = ::access("/dev/shm", W_OK) == 0 && ::mkdtemp(en_memoria.data()) != nullptr;
  struct Quitar {
    fs::path ruta;
    ~Quitar() {
      std::error_code e;
      if (!ruta.empty()) fs::remove_all(ruta, e);
    }
  } quitar{hay_memoria ? fs::path(en_memoria) : fs::path()};
  const Apertura hondo_en = abrir_carpeta(hay_memoria ? fs::path(en_memoria) : carpeta.ruta(), SiFalta::fallar);
  ASSERT_TRUE(hondo_en);
  arbol_hondo(hondo_en.get(), "hondo", 9000);
  FalloDeDisco asentado{.error = -1}, borrado{.error = -1, .ruta = "sin tocar"};
  con_poca_pila_y_pocos_descriptores([&] {
    asentado = asentar_arbol_en(hondo_en.get());
    borrado = borrar_arbol(hondo_en.get(), "hondo");
  });
  EXPECT_EQ(asentado.error, 0);
  EXPECT_EQ(borrado.error, 0);
  EXPECT_EQ(borrado.ruta.string(), "");
  struct stat datos {};
  EXPECT_NE(::fstatat(hondo_en.get(), "hondo", &datos, AT_SYMLINK_NOFOLLOW), 0);

  // An immutable file deep down: the first failure names it, below the folder.
  const Apertura raiz = abrir_carpeta(carpeta.ruta(), SiFalta::fallar);
  ASSERT_TRUE(raiz);
  const Descriptor hondo = arbol_hondo(raiz.get(), "otro", 1500);
  const Descriptor f(::openat(hondo.get(), "pegado", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_GE(f.get(), 0);
  const std::string enlace = "/proc/self/fd/" + std::to_string(f.get());
  prueba::Inamovible pegado(enlace);
  if (!pegado.puesto()) GTEST_SKIP() << "no immutable flag here";
  con_poca_pila_y_pocos_descriptores([&] { borrado = borrar_arbol(raiz.get(), "otro"); });
  EXPECT_EQ(borrado.error, EPERM);
  EXPECT_EQ(borrado.paso, FalloDeDisco::Paso::borrar);
  std::string esperado = "otro";
  for (int i = 0; i < 1500; ++i) esperado += "/d";
  EXPECT_EQ(borrado.ruta.string(), esperado + "/pegado");
}

// A lock file of the program's own: one open holds it at a time (in this
// process too), it is readable by every account whatever the umask, what
// else stands at its name is removed as itself (a link's target stays
// untouched), and closing gives the lock back.
TEST(TomarCerrojo, UnoALaVezYSoloUnFichero) {
  prueba::CarpetaTemporal carpeta;
  const Apertura dir = abrir_carpeta(carpeta.ruta(), SiFalta::fallar);
  ASSERT_TRUE(dir);
  const mode_t mascara = ::umask(077);
  Apertura primero = tomar_cerrojo_en(dir.get(), "juego.cerrojo");
  ::umask(mascara);
  ASSERT_TRUE(primero) << texto_de_errno(primero.error());
  struct stat datos {};
  ASSERT_EQ(::stat((carpeta.ruta() / "juego.cerrojo").c_str(), &datos), 0);
  EXPECT_EQ(datos.st_mode & 07777, 0644u);
  const Apertura segundo = tomar_cerrojo_en(dir.get(), "juego.cerrojo");
  EXPECT_FALSE(segundo);
  EXPECT_EQ(segundo.error(), EWOULDBLOCK);
  (void)std::move(primero).tomar();  // closed here
  EXPECT_TRUE(tomar_cerrojo_en(dir.get(), "juego.cerrojo"));

  prueba::escribir(carpeta.ruta() / "ajeno", "del jugador");
  fs::create_symlink(carpeta.ruta() / "ajeno", carpeta.ruta() / "enlace.cerrojo");
  fs::create_directories(carpeta.ruta() / "carpeta.cerrojo" / "dentro");
  for (const char* nombre : {"enlace.cerrojo", "carpeta.cerrojo"}) {
    SCOPED_TRACE(nombre);
    EXPECT_TRUE(tomar_cerrojo_en(dir.get(), nombre));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(carpeta.ruta() / nombre)));
  }
  EXPECT_EQ(prueba::leer(carpeta.ruta() / "ajeno"), "del jugador");
}

}  // namespace
}  // namespace tovira
