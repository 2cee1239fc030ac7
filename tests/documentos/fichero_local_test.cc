/*
 * Checks the local-file digest helpers against known SHA-256 values and against the system's
 * sha256sum: whole-file digests, digests cut at a byte limit, the error text on failure, and the
 * yes/no check of a file's size and digest, given directly or beneath an opened folder. SetUp
 * makes a fresh temporary folder for each test and TearDown removes it; each test writes its files
 * there through escribir. The checker test holds ComprobadorDeFicheros, which walks many files
 * with one object, to the single-file answers file by file. The streaming Sha256 class and a_hex
 * are tested on their own at the end.
 */
#include "documentos/fichero_local.h"
#include "comun/digesto_prueba.h"
#include "comun/ficheros_prueba.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovira {
namespace {

namespace fs = std::filesystem;

// The tests pair sha_vacio with an empty file and sha_abc with the text "abc"; the upper-case form
// of the same digest is used to show that the comparison is case-sensitive.
constexpr const char* sha_vacio = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* sha_abc_mayusculas = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
// The size of the read piece that the tests probe around.
constexpr std::size_t mib = 1024 * 1024;

// ruta is fixed to "x" because fichero_correcto is given the path to open as its own argument.
Fichero fichero(std::uint64_t bytes, std::string sha256) {
  Fichero f;
  f.ruta = "x";
  f.bytes = bytes;
  f.sha256 = std::move(sha256);
  return f;
}

// Bytes that no short period repeats, so a piece fed twice or skipped shows.
std::string contenido(std::size_t largo) {
  std::string texto(largo, '\0');
  // A 32-bit xorshift state with a fixed seed gives the same bytes on every run; each byte is the
  // low 8 bits of the state after one step.
  std::uint32_t x = 2463534242u;
  for (auto& c : texto) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return texto;
}

class FicheroLocal : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX inside the string's own buffer, so plantilla holds the created
  // folder's name afterwards; a null result stops the test before any file is written.
  void SetUp() override {
    std::string plantilla = (fs::temp_directory_path() / "tovira-fichero-XXXXXX").string();
    ASSERT_NE(::mkdtemp(plantilla.data()), nullptr);
    carpeta_ = plantilla;
  }
  // Owner permissions on "cerrado" are given back first, because FicheroIlegibleNoEsCorrecto
  // removes them and remove_all could not then list that folder; errors go to error_code so
  // teardown never throws.
  void TearDown() override {
    std::error_code error;
    fs::permissions(carpeta_ / "cerrado", fs::perms::owner_all, error);
    fs::remove_all(carpeta_, error);
  }
  // The tests rely on this creating the folders in nombre, as with "a/b/c/uno", which is never
  // made beforehand.
  fs::path escribir(const std::string& nombre, const std::string& texto) {
    const auto ruta = carpeta_ / nombre;
    prueba::escribir(ruta, texto);
    return ruta;
  }
  // The digest as the system's own tool computes it, independently of ours.
  static std::string sha256sum(const fs::path& ruta) {
    // The path is quoted for the shell and only the first 64 characters of output, the hex digest
    // before the file name, are kept; a failed popen gives "", which never equals a digest.
    const std::string orden = "sha256sum '" + ruta.string() + "'";
    std::FILE* tubo = ::popen(orden.c_str(), "r");
    if (tubo == nullptr) return "";
    char salida[65] = {};
    const auto leidos = std::fread(salida, 1, 64, tubo);
    ::pclose(tubo);
    return std::string(salida, leidos);
  }

  fs::path carpeta_;
};

TEST_F(FicheroLocal, Sha256DeFicheroConocidos) {
  const std::string un_millon_de_a(1000000, 'a');
  struct Caso {
    const char* nombre;
    std::string texto;
    std::string sha256;
  } casos[] = {
      {"vacío", "", sha_vacio},
      {"abc", "abc", sha_abc},
      {"dos bloques", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"un millón de a", un_millon_de_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // Each case rewrites the same file "f", so no case can see the content of the one before.
    const auto digesto = sha256_de_fichero(escribir("f", caso.texto));
    ASSERT_TRUE(digesto.has_value()) << digesto.error();
    EXPECT_EQ(digesto->bytes, caso.texto.size());
    EXPECT_EQ(digesto->sha256, caso.sha256);
  }
}

// Sizes around the 1 MiB piece: a fault in the read loop shows exactly there.
TEST_F(FicheroLocal, Sha256DeFicheroComoSha256sumAlrededorDeLaPieza) {
  // mib - 1 ends inside the first piece, mib fills it exactly, mib + 1 leaves one byte for a
  // second read, and 3 * mib + 12345 ends partway through the fourth.
  for (const std::size_t largo : {mib - 1, mib, mib + 1, 3 * mib + 12345}) {
    SCOPED_TRACE(largo);
    const auto ruta = escribir("grande", contenido(largo));
    const auto digesto = sha256_de_fichero(ruta);
    ASSERT_TRUE(digesto.has_value()) << digesto.error();
    EXPECT_EQ(digesto->bytes, largo);
    EXPECT_EQ(digesto->sha256, sha256sum(ruta));
    EXPECT_EQ(digesto->sha256.size(), 64u);
  }
}

// With a `tope` the read of a file of several pieces stops one byte past it,
// wherever that falls in a piece.
TEST_F(FicheroLocal, Sha256DeFicheroGrandeConTope) {
  // 6 * mib + 777 bytes makes the file end inside a seventh piece.
  const std::string datos = contenido(6 * mib + 777);
  const auto ruta = escribir("grande", datos);
  struct Caso {
    std::uint64_t tope;
    std::size_t leidos;
  };
  // Each case gives the bytes expected for a tope: at or above the size the whole file is read;
  // below it, one byte more than tope, so 4 * mib - 1 reads exactly 4 * mib, the end of the fourth
  // piece, and 3 * mib reads one byte into the fourth.
  for (const Caso& c : {Caso{datos.size(), datos.size()}, Caso{datos.size() - 1, datos.size()},
                        Caso{3 * mib, 3 * mib + 1}, Caso{4 * mib - 1, 4 * mib}, Caso{5 * mib + 3, 5 * mib + 4}}) {
    SCOPED_TRACE(c.tope);
    const auto digesto = sha256_de_fichero(ruta, c.tope);
    ASSERT_TRUE(digesto.has_value()) << digesto.error();
    EXPECT_EQ(digesto->bytes, c.leidos);
    // The expected digest hashes the first leidos bytes in memory in one call, so the piecewise
    // file read is held to the same class fed at once.
    Sha256 esperado;
    esperado.anadir(std::string_view(datos).substr(0, c.leidos));
    EXPECT_EQ(digesto->sha256, a_hex(esperado.terminar()));
  }
}

// The error string is the system's message for the failing open or read, compared in full.
TEST_F(FicheroLocal, Sha256DeFicheroDaElErrorDelSistema) {
  fs::create_directory(carpeta_ / "carpeta");
  struct Caso {
    const char* nombre;
    fs::path ruta;
    std::string error;
  } casos[] = {
      {"no existe", carpeta_ / "no-existe", "No such file or directory"},
      {"una carpeta", carpeta_ / "carpeta", "Is a directory"},
      {"bajo un fichero", escribir("llano", "x") / "dentro", "Not a directory"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    const auto digesto = sha256_de_fichero(caso.ruta);
    ASSERT_FALSE(digesto.has_value());
    EXPECT_EQ(digesto.error(), caso.error);
  }
}

TEST_F(FicheroLocal, FicheroCorrecto) {
  const auto vacio = escribir("vacio", "");
  const auto abc = escribir("abc", "abc");
  const auto abd = escribir("abd", "abd");
  fs::create_directory(carpeta_ / "carpeta");
  fs::create_symlink(abc, carpeta_ / "enlace");
  fs::create_symlink(carpeta_ / "no-existe", carpeta_ / "roto");
  fs::create_symlink(carpeta_ / "carpeta", carpeta_ / "enlace-carpeta");
  // Opening a FIFO for reading waits for a writer, so this case would hang the test if the check
  // opened anything that is not a regular file.
  ASSERT_EQ(::mkfifo((carpeta_ / "tubo").c_str(), 0600), 0);
  struct Caso {
    const char* nombre;
    fs::path ruta;
    Fichero fichero;
    bool correcto;
  } casos[] = {
      {"vacío y correcto", vacio, fichero(0, sha_vacio), true},
      {"correcto", abc, fichero(3, sha_abc), true},
      {"enlace a un fichero correcto", carpeta_ / "enlace", fichero(3, sha_abc), true},
      {"vacío con tamaño de más", vacio, fichero(1, sha_vacio), false},
      {"tamaño de más", abc, fichero(4, sha_abc), false},
      {"tamaño de menos", abc, fichero(2, sha_abc), false},
      {"un byte cambiado", abd, fichero(3, sha_abc), false},
      {"digesto en mayúsculas", abc, fichero(3, sha_abc_mayusculas), false},
      {"digesto con un carácter de más", abc, fichero(3, std::string(sha_abc) + "0"), false},
      {"digesto vacío", abc, fichero(3, ""), false},
      {"no existe", carpeta_ / "no-existe", fichero(0, sha_vacio), false},
      {"una carpeta", carpeta_ / "carpeta", fichero(0, sha_vacio), false},
      {"enlace roto", carpeta_ / "roto", fichero(0, sha_vacio), false},
      {"enlace a una carpeta", carpeta_ / "enlace-carpeta", fichero(0, sha_vacio), false},
      // Not a regular file: also never opened, so the check cannot block on it.
      {"una tubería con nombre", carpeta_ / "tubo", fichero(0, sha_vacio), false},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    EXPECT_EQ(fichero_correcto(caso.ruta, caso.fichero), caso.correcto);
  }
}

TEST_F(FicheroLocal, FicheroIlegibleNoEsCorrecto) {
  // root passes permission bits, so the unreadable-file cases could not fail for it.
  if (::geteuid() == 0) GTEST_SKIP() << "root lee cualquier fichero";
  fs::create_directory(carpeta_ / "cerrado");
  const auto dentro = escribir("cerrado/abc", "abc");
  const auto ilegible = escribir("ilegible", "abc");
  // Both the yes/no check and the digest must refuse a file with no permissions at all.
  fs::permissions(ilegible, fs::perms::none);
  EXPECT_FALSE(fichero_correcto(ilegible, fichero(3, sha_abc)));
  EXPECT_FALSE(sha256_de_fichero(ilegible).has_value());
  // With the folder closed, the file inside cannot even be reached by its path, a different
  // failure from a file that is found but cannot be read.
  fs::permissions(carpeta_ / "cerrado", fs::perms::none);
  EXPECT_FALSE(fichero_correcto(dentro, fichero(3, sha_abc)));
}

TEST_F(FicheroLocal, UnComprobadorDeMuchosDiceLoMismoQueCadaComprobacion) {
  // One checker over a list where right and wrong files alternate, in
  // sorted order, then backwards (so each path parts from the last one at
  // another depth), with links refused and followed: every answer is that of
  // the check of the file alone, so nothing of one file (its digest, a read
  // cut short, its folder) leaks into the next.
  escribir("a/b/c/uno", "abc");
  escribir("a/b/c/dos", "abd");
  escribir("a/b/tres", "abc");
  escribir("a/x/vacio", "");
  const std::string grande = contenido(2 * mib + 5);
  escribir("a/x/grande", grande);
  escribir("otra/abc", "abc");
  // a/enlace links to a folder and a/b/enlace-fichero to a file, so the link mode changes the
  // answer for a path through each.
  fs::create_symlink(carpeta_ / "otra", carpeta_ / "a/enlace");
  fs::create_symlink(carpeta_ / "a/b/tres", carpeta_ / "a/b/enlace-fichero");
  ASSERT_EQ(::mkfifo((carpeta_ / "a/b/tubo").c_str(), 0600), 0);
  const std::string sha_grande = prueba::sha256_de(grande);
  auto en = [](std::string ruta, std::uint64_t bytes, std::string sha256) {
    return Fichero{std::move(ruta), bytes, std::move(sha256)};
  };
  const std::vector<Fichero> lista = {
      en("a/b/c/dos", 3, sha_abc),  // a byte changed
      en("a/b/c/uno", 3, sha_abc),
      en("a/b/c/uno", 4, sha_abc),  // size wrong: not read
      en("a/b/enlace-fichero", 3, sha_abc),
      en("a/b/falta", 0, sha_vacio),
      en("a/b/tres", 3, sha_abc),
      en("a/b/tubo", 0, sha_vacio),
      en("a/enlace/abc", 3, sha_abc),
      en("a/no/esta/x", 0, sha_vacio),
      en("a/x/grande", 2 * mib + 5, sha_grande),
      en("a/x/grande", 2 * mib + 5, sha_abc),  // read whole, digest wrong
      en("a/x/vacio", 0, sha_vacio),
      en("raiz-falta", 0, sha_vacio),
  };
  // raiz is the opened temporary folder; every path in lista is resolved beneath it.
  const Apertura raiz = abrir_carpeta(carpeta_, SiFalta::fallar);
  ASSERT_TRUE(raiz);
  for (const SiEnlace enlaces : {SiEnlace::rechazar, SiEnlace::seguir}) {
    SCOPED_TRACE(enlaces == SiEnlace::rechazar ? "enlaces rechazados" : "enlaces seguidos");
    std::vector<bool> esperado;
    for (const Fichero& f : lista) esperado.push_back(fichero_correcto_bajo(raiz.get(), f, enlaces));
    // Only uno, tres, grande with its own digest and vacio hold in both modes; the two links are
    // added only when followed.
    const std::vector<bool> correctos_solos = {false, true, false, enlaces == SiEnlace::seguir, false, true, false,
                                               enlaces == SiEnlace::seguir, false, true, false, true, false};
    EXPECT_EQ(esperado, correctos_solos);
    // One checker serves every lookup in this mode, so anything it keeps between calls is
    // exercised by the whole list.
    ComprobadorDeFicheros comprobador(raiz.get(), enlaces);
    for (std::size_t i = 0; i < lista.size(); ++i) {
      EXPECT_EQ(comprobador.correcto(lista[i]), esperado[i]) << lista[i].ruta;
    }
    // Sorted by path, each folder that exists is entered once: a, a/b,
    // a/b/c, a/x, and a/enlace where links are followed.
    EXPECT_EQ(comprobador.carpetas_entradas(), enlaces == SiEnlace::seguir ? 5u : 4u);
    // The reverse pass reuses the same checker, so whatever it kept from the forward pass must not
    // change any answer.
    for (std::size_t i = lista.size(); i-- > 0;) {
      EXPECT_EQ(comprobador.correcto(lista[i]), esperado[i]) << lista[i].ruta << " (al revés)";
    }
  }
}

TEST(Sha256, PorPiezasIgualQueDeUnaVezYVuelveAEmpezar) {
  // The pieces of 1, 63, 64, 65 and 16384 bytes and the whole fall below, on and across the
  // 64-byte SHA-256 block.
  const std::string datos = contenido(200000);
  Sha256 entero;
  entero.anadir(datos);
  const Digesto de_una_vez = entero.terminar();
  for (const std::size_t pieza : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                  std::size_t{16384}, datos.size()}) {
    SCOPED_TRACE(pieza);
    Sha256 sha;
    // An empty piece first must change nothing.
    sha.anadir(std::string_view());
    for (std::size_t i = 0; i < datos.size(); i += pieza) {
      sha.anadir(std::string_view(datos).substr(i, pieza));
    }
    // Moving the object mid-stream checks that the partial state travels with it.
    Sha256 movido = std::move(sha);
    EXPECT_EQ(movido.terminar(), de_una_vez);
    // After `terminar` the same object digests new data from the start.
    movido.anadir("abc");
    EXPECT_EQ(a_hex(movido.terminar()), sha_abc);
    // A second terminar with nothing added gives the empty digest, so terminar also starts the
    // state over.
    EXPECT_EQ(a_hex(movido.terminar()), sha_vacio);
  }
}

TEST(AHex, DosCifrasMinusculasPorByte) {
  struct Caso {
    std::vector<std::uint8_t> bytes;
    std::string texto;
  } casos[] = {
      {{}, ""},
      {{0x00, 0xFF, 0x1A}, "00ff1a"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "0123456789abcdef"},
      {{0xF0, 0x0F}, "f00f"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.texto);
    // Two lowercase hex digits per byte, leading zero kept, as 0x0F to "0f"; no bytes give "".
    EXPECT_EQ(a_hex(caso.bytes), caso.texto);
  }
}

}  // namespace
}  // namespace tovira
