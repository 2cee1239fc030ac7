// Updates that meet states planted in the game folder: links, wrong bytes of
// the right size, FIFOs and junk where the install keeps its own files, and
// an installed version on another file system. Whatever was planted, the new
// version holds exactly its files with their digests, no link and no special
// file, and nothing outside the games root changes.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>

#include "documentos/fichero_local.h"
#include "instalar/instalacion.h"
#include "instalar/instalado.h"
#include "instalar/juego_de_prueba.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using prueba::escribir;
using prueba::leer;

// Every entry below `carpeta` (links not followed) with its kind, mode and
// content, to tell that nothing there changed.
std::map<std::string, std::string> estado_de(const fs::path& carpeta) {
  std::map<std::string, std::string> estado;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(carpeta, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat datos {};
    ::lstat(it->path().c_str(), &datos);
    std::string descripcion = std::to_string(datos.st_mode);
    if (S_ISREG(datos.st_mode)) descripcion += " " + leer(it->path());
    estado[fs::relative(it->path(), carpeta).string()] = descripcion;
  }
  return estado;
}

// What the new version folder must hold: exactly the index's files (and the
// folders on their way), each a regular file with its digest.
void comprobar_version(const fs::path& version, const Indice& indice) {
  std::size_t ficheros = 0;
  for (auto it = fs::recursive_directory_iterator(version); it != fs::recursive_directory_iterator(); ++it) {
    SCOPED_TRACE(it->path().string());
    EXPECT_FALSE(it->is_symlink());
    EXPECT_TRUE(it->is_directory() || it->is_regular_file());
    if (it->is_regular_file()) ++ficheros;
  }
  EXPECT_EQ(ficheros, indice.ficheros.size());
  const Apertura carpeta = abrir_carpeta(version, SiFalta::fallar);
  for (const Fichero& f : indice.ficheros) {
    SCOPED_TRACE(f.ruta);
    EXPECT_TRUE(fichero_correcto_bajo(carpeta.get(), f));
  }
  struct stat datos {};
  ASSERT_EQ(::lstat((version / indice.ejecutable).c_str(), &datos), 0);
  EXPECT_NE(datos.st_mode & 0100, 0u);
}

class InstalacionSembrada : public ::testing::Test {
 protected:
  Resultado<Instalado> instalar(const Indice& indice) {
    return instalar_version(juego_.raiz(), indice, juego_.ejecucion(avisos_.avisador(), nueva_cancelacion()));
  }
  fs::path carpeta(std::string_view nombre) const { return juego_.raiz() / "uno" / nombre; }
  fs::path fuera(std::string_view nombre) const { return juego_.temporal() / "fuera" / nombre; }

  // A fresh game folder with v1 installed, and the outside folder with files
  // of the same sizes as the game's but other bytes.
  Indice empezar() {
    fs::remove_all(juego_.raiz() / "uno");
    fs::remove_all(juego_.temporal() / "fuera");
    const Indice v1 = prueba::indice_de("uno", 1,
                                        {juego_.fichero("juego.bin", "ejecutable 1"),
                                         juego_.fichero("datos/igual.pak", "no cambia")});
    EXPECT_TRUE(instalar(v1).has_value());
    escribir(fuera("igual.pak"), "NO CAMBIA");
    escribir(fuera("otro.txt"), "de otro");
    escribir(fuera("nuevo.bin"), "CONTENIDO NUEVO");
    escribir(fuera("juego.bin"), "ejecutable 2");  // the right bytes, outside
    fs::permissions(fuera("juego.bin"), fs::perms(0644));
    juego_.servidor().borrar_registro();
    return v1;
  }
  Indice v2() {
    return prueba::indice_de("uno", 2,
                             {juego_.fichero("juego.bin", "ejecutable 2"),
                              juego_.fichero("datos/igual.pak", "no cambia"),
                              juego_.fichero("nuevo.bin", "contenido nuevo")});
  }

  prueba::JuegoDePrueba juego_;
  prueba::RegistroDeAvisos avisos_;
};

TEST_F(InstalacionSembrada, SoloBytesComprobadosYNadaFueraCambia) {
  struct Caso {
    const char* nombre;
    std::function<void()> sembrar;
  };
  const auto enlace = [](const fs::path& a, const fs::path& desde) {
    fs::create_directories(desde.parent_path());
    fs::create_symlink(a, desde);
  };
  const std::vector<Caso> casos = {
      {"una carpeta del trabajo es un enlace a fuera",
       [&] { enlace(fuera(""), carpeta("v2.parcial/datos")); }},
      {"un fichero donde va una carpeta del trabajo", [&] { escribir(carpeta("v2.parcial/datos"), "x"); }},
      {"un FIFO en lugar del trabajo", [&] {
         fs::create_directories(carpeta(""));
         ASSERT_EQ(::mkfifo(carpeta("v2.parcial").c_str(), 0600), 0);
       }},
      {"el trabajo entero es un enlace a fuera", [&] { enlace(fuera(""), carpeta("v2.parcial")); }},
      {"un fichero del trabajo enlaza a uno de fuera con los bytes justos",
       [&] { enlace(fuera("juego.bin"), carpeta("v2.parcial/juego.bin")); }},
      {"restos del trabajo del tamaño justo con otros bytes",
       [&] {
         escribir(carpeta("v2.parcial/datos/igual.pak"), "NO CAMBIA");
         escribir(carpeta("v2.parcial/nuevo.bin"), "CONTENIDO NUEVO");
       }},
      {"una versión sin registro del tamaño justo con otros bytes",
       [&] {
         escribir(carpeta("v2/nuevo.bin"), "CONTENIDO NUEVO");
         escribir(carpeta("v2/juego.bin"), "EJECUTABLE 2");
       }},
      {"una versión sin registro con enlaces a ficheros de fuera",
       [&] {
         enlace(fuera("nuevo.bin"), carpeta("v2/nuevo.bin"));
         enlace(fuera("juego.bin"), carpeta("v2/juego.bin"));
       }},
      {"basura, FIFOs y parciales viejos en el trabajo",
       [&] {
         escribir(carpeta("v2.parcial/basura.txt"), "x");
         escribir(carpeta("v2.parcial/nuevo.bin.part"), "contenido");
         escribir(carpeta("v2.parcial/.tovira:parciales/abc"), "x");
         escribir(carpeta("v2.parcial/datos/otra/cosa"), "x");
         ASSERT_EQ(::mkfifo(carpeta("v2.parcial/tubo").c_str(), 0600), 0);
         ASSERT_EQ(::mkfifo(carpeta("v2.parcial/datos/igual.pak").c_str(), 0600), 0);
         enlace(fuera("otro.txt"), carpeta("v2.parcial/enlace"));
       }},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    empezar();
    caso.sembrar();
    const auto antes = estado_de(juego_.temporal() / "fuera");
    const auto r = instalar(v2());
    ASSERT_TRUE(r.has_value()) << r.error();
    comprobar_version(carpeta("v2"), v2());
    EXPECT_EQ(estado_de(juego_.temporal() / "fuera"), antes);
    EXPECT_EQ(prueba::nombres_en(juego_.raiz() / "uno"), (std::vector<std::string>{"instalado.json", "v2"}));
  }
}

// The installed version on another file system (a data folder the player
// moved): no hard link can be made, so its files are copied, read without
// blocking and never past their listed size; a FIFO or a link to an endless
// device there is fetched instead.
TEST_F(InstalacionSembrada, CopiasDesdeOtroSistemaDeFicheros) {
  struct stat aqui {}, alli {};
  if (::stat(juego_.temporal().c_str(), &aqui) != 0 || ::stat("/dev/shm", &alli) != 0 || aqui.st_dev == alli.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable /dev/shm on another file system";
  }
  const fs::path otro = fs::path("/dev/shm") / ("tovira-v1-" + std::to_string(::getpid()));
  struct Caso {
    const char* nombre;
    std::function<void()> sembrar;
    std::size_t peticiones;
  };
  const std::vector<Caso> casos = {
      {"una copia", [] {}, 2},
      {"un FIFO en la versión instalada",
       [&] {
         fs::remove(otro / "datos/igual.pak");
         ASSERT_EQ(::mkfifo((otro / "datos/igual.pak").c_str(), 0600), 0);
       },
       3},
      {"un enlace a /dev/zero en la versión instalada",
       [&] {
         fs::remove(otro / "datos/igual.pak");
         fs::create_symlink("/dev/zero", otro / "datos/igual.pak");
       },
       3},
      {"un fichero más largo en la versión instalada",
       [&] { escribir(otro / "datos/igual.pak", std::string(1 << 20, 'x')); }, 3},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    empezar();
    fs::remove_all(otro);
    fs::copy(carpeta("v1"), otro, fs::copy_options::recursive);
    fs::remove_all(carpeta("v1"));
    fs::create_directory_symlink(otro, carpeta("v1"));
    caso.sembrar();
    auto en_curso = std::async(std::launch::async, [&] { return instalar(v2()); });
    ASSERT_EQ(en_curso.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the update hangs";
    const auto r = en_curso.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    comprobar_version(carpeta("v2"), v2());
    EXPECT_EQ(juego_.peticiones(), caso.peticiones);
  }
  fs::remove_all(otro);
}

// An unrecorded version folder of the code is checked inside the copy phase,
// which a cancel stops between two files: a cancel given before the install
// starts opens none of its files (the folder is watched for opens).
TEST_F(InstalacionSembrada, UnaVersionSinRegistroSeCompruebaEnLaFaseDeCopiaYUnCancelLaPara) {
  std::vector<Fichero> ficheros;
  for (int i = 0; i < 4; ++i) {
    const std::string contenido(100000 + i, static_cast<char>('a' + i));
    ficheros.push_back(juego_.fichero("datos/f" + std::to_string(i), contenido));
    escribir(carpeta("v3") / "datos" / ("f" + std::to_string(i)), contenido);
  }
  const Indice v3 = prueba::indice_de("uno", 3, ficheros);
  const int vigia = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(vigia, 0);
  ASSERT_GE(::inotify_add_watch(vigia, carpeta("v3/datos").c_str(), IN_OPEN), 0);
  const auto abiertos = [&] {
    std::size_t n = 0;
    alignas(inotify_event) char bufer[4096];
    for (ssize_t leido; (leido = ::read(vigia, bufer, sizeof bufer)) > 0;) {
      for (char* p = bufer; p < bufer + leido;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0 && !(e->mask & IN_ISDIR)) ++n;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  };

  const Cancelacion cancelacion = nueva_cancelacion();
  cancelacion->store(true);
  const auto r = instalar_version(juego_.raiz(), v3, juego_.ejecucion(avisos_.avisador(), cancelacion));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelado");
  EXPECT_EQ(abiertos(), 0u) << "files of the unrecorded folder were read before the copy phase";

  // Without the cancel they are checked, and serve: nothing is fetched.
  const auto bien = instalar(v3);
  ASSERT_TRUE(bien) << bien.error();
  EXPECT_GT(abiertos(), 0u);
  EXPECT_EQ(juego_.peticiones(), 0u);
  ::close(vigia);
}

}  // namespace
}  // namespace tovira
