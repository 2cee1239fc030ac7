/*
 * Tests index validation in three ways: which message the first failing check gives, how the index
 * is compared with a published version, and how much memory the repeated-path check takes. The
 * global operator new and delete are replaced so that, while `midiendo` is set, each block's
 * usable size is added to `vivos` and its running maximum is kept in `pico`. The memory test
 * resets both counters, sets the flag only around the call under test, and compares the peak with
 * the path's length. `indice_con` builds a baseline index that each case changes in one or two
 * fields.
 */
#include "documentos/validar_indice.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// Live bytes taken through operator new while `midiendo` is set, and their
// peak: what a check costs in memory, beyond what its input already holds.
namespace {
std::atomic<bool> midiendo{false};
std::atomic<std::int64_t> vivos{0};
std::atomic<std::int64_t> pico{0};
}  // namespace

// Counts malloc_usable_size rather than n, so that operator delete, which sees no request size,
// subtracts exactly what was added. A zero-byte request becomes one byte so that malloc still
// returns a pointer of its own.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (midiendo) {
    const std::int64_t ahora = vivos += static_cast<std::int64_t>(malloc_usable_size(p));
    // Raises `pico` only while `ahora` is higher. On failure compare_exchange_weak reloads
    // `visto`, so the loop ends once our value is stored or a higher one is already there.
    for (std::int64_t visto = pico; ahora > visto && !pico.compare_exchange_weak(visto, ahora);) {
    }
  }
  return p;
}
void operator delete(void* p) noexcept {
  // A block freed while measuring is subtracted even if it was taken before measuring began.
  // `vivos` therefore counts the net change during the check.
  if (p != nullptr && midiendo) vivos -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
// The size the compiler passes to sized delete is dropped, so that the usable size is used here
// too.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace tovira {
namespace {

// Two different well-formed hashes of 64 lowercase hex characters. Uppercase letters and lengths
// of 63 or 65 are rejected below.
const std::string sha_a(64, 'a');
const std::string sha_b(64, 'b');

// The format, code 7, game "uno" and executable "juego" are the values the second test publishes.
// The executable must be one of `ficheros` for the index to be accepted.
Indice indice_con(std::vector<Fichero> ficheros, std::string ejecutable = "juego") {
  Indice indice;
  indice.formato = "rirozurozaz.indice/1";
  indice.juego = "uno";
  indice.plataforma = "x";
  indice.codigo = 7;
  indice.ejecutable = std::move(ejecutable);
  indice.ficheros = std::move(ficheros);
  return indice;
}

TEST(ValidarIndice, ComprobacionesEnOrden) {
  struct Caso {
    std::string nombre;
    Indice indice;
    std::string error;  // "" = accepted
  };
  // Its file list is empty, so this case is accepted only if the format check runs before the
  // empty-list check.
  Indice mal_formato = indice_con({});
  mal_formato.formato = "rirozurozaz.indice/2";
  const std::vector<Caso> casos = {
      {"correcto", indice_con({{"juego", 0, sha_a}, {"datos/a.pak", 3, sha_b}}), ""},
      {"formato antes que la lista vacía", mal_formato, "el índice no es rirozurozaz.indice/1"},
      {"sin ficheros", indice_con({}), "el índice no trae ficheros"},
      {"ruta mala en el tercero antes que sha malo en el quinto",
       indice_con({{"juego", 1, sha_a}, {"b", 1, sha_a}, {"../c", 1, sha_a}, {"d", 1, sha_a}, {"e", 1, "x"}}),
       "ruta no válida en el índice: ../c"},
      {"el nombre de los parciales, que dice que está reservado",
       indice_con({{"juego", 1, sha_a}, {".Tovira-Parciales/x", 1, sha_a}}),
       "ruta no válida en el índice: .Tovira-Parciales/x (el nombre .tovira-parciales está reservado)"},
      {"repetida por minúsculas unicode",
       indice_con({{"juego", 1, sha_a}, {"Datos/Mapa.pak", 1, sha_a}, {"datos/mapa.pak", 1, sha_b}}),
       "ruta repetida en el índice: datos/mapa.pak"},
      {"ß y SS no se repiten", indice_con({{"juego", 1, sha_a}, {"Straße.txt", 1, sha_a}, {"STRASSE.txt", 1, sha_a}}),
       ""},
      {"minúscula que crece: İ es i y un punto", indice_con({{"juego", 1, sha_a}, {"İ.txt", 1, sha_a}, {"i\u0307.txt", 1, sha_a}}),
       "ruta repetida en el índice: i\u0307.txt"},
      {"sigma final y sigma", indice_con({{"juego", 1, sha_a}, {"ΟΔΟΣ", 1, sha_a}, {"οδος", 1, sha_a}}),
       "ruta repetida en el índice: οδος"},
      {"sigma y sigma final sin más: un nombre donde se ignoran mayúsculas",
       indice_con({{"juego", 1, sha_a}, {"ΗΧΟΣ", 1, sha_a}, {"ηχοσ", 1, sha_a}}), "ruta repetida en el índice: ηχοσ"},
      {"una carpeta con dos grafías es una", indice_con({{"juego", 1, sha_a}, {"ΗΧΟΣ/y", 1, sha_a}, {"ηχοσ/x", 1, sha_a}}),
       ""},
      {"ǅ, Ǆ y ǆ son un nombre", indice_con({{"juego", 1, sha_a}, {"ǅ", 1, sha_a}, {"Ǆ", 1, sha_a}}),
       "ruta repetida en el índice: Ǆ"},
      {"fichero y carpeta de un nombre", indice_con({{"juego", 1, sha_a}, {"datos/Lista", 1, sha_a}, {"datos/lista/x", 1, sha_b}}),
       "un fichero y una carpeta tendrían el mismo nombre en el índice: datos/Lista y datos/lista/"},
      {"fichero y carpeta de un nombre exacto, la carpeta primero",
       indice_con({{"juego", 1, sha_a}, {"a/b/c", 1, sha_a}, {"a/b", 1, sha_b}}),
       "un fichero y una carpeta tendrían el mismo nombre en el índice: a/b y a/b/"},
      {"fichero y carpeta de un nombre con sigma",
       indice_con({{"juego", 1, sha_a}, {"ΗΧΟΣ", 1, sha_a}, {"x/ηχοσ/z", 1, sha_b}, {"ηχοσ/y", 1, sha_b}}),
       "un fichero y una carpeta tendrían el mismo nombre en el índice: ΗΧΟΣ y ηχοσ/"},
      {"repetida y con sha malo: la repetición", indice_con({{"juego", 1, sha_a}, {"JUEGO", 1, "ABC"}}),
       "ruta repetida en el índice: JUEGO"},
      {"sha en mayúsculas", indice_con({{"juego", 1, std::string(64, 'A')}}), "sha256 no válido en el índice: juego"},
      {"sha de 63", indice_con({{"juego", 1, std::string(63, 'a')}}), "sha256 no válido en el índice: juego"},
      {"sha de 65", indice_con({{"juego", 1, std::string(65, 'a')}}), "sha256 no válido en el índice: juego"},
      {"ejecutable por bytes exactos", indice_con({{"juego.exe", 1, sha_a}}, "Juego.exe"),
       "el índice no trae el ejecutable"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    auto resultado = validar_indice(caso.indice);
    if (caso.error.empty()) {
      EXPECT_TRUE(resultado.has_value()) << resultado.error();
    } else {
      // ASSERT ends the case here, so error() is never read from an accepted result.
      ASSERT_FALSE(resultado.has_value());
      EXPECT_EQ(resultado.error(), caso.error);
    }
  }
}

// Only the code, game and executable must match the published version. Platform, content and byte
// count may differ. In the last case the mismatch message wins over the empty list, so the
// published comparison runs first.
TEST(ValidarIndice, ContraLaVersionPublicada) {
  VersionPublicada publicada;
  publicada.codigo = 7;
  publicada.juego = "uno";
  publicada.ejecutable = "juego";
  const Indice bueno = indice_con({{"juego", 1, sha_a}});

  struct Caso {
    std::string nombre;
    void (*cambio)(Indice&);
    bool acepta;
  };
  const std::vector<Caso> casos = {
      {"igual", [](Indice&) {}, true},
      {"otro codigo", [](Indice& i) { i.codigo = 8; }, false},
      {"otro juego", [](Indice& i) { i.juego = "dos"; }, false},
      {"otro ejecutable", [](Indice& i) { i.ejecutable = "Juego"; }, false},
      {"otra plataforma", [](Indice& i) { i.plataforma = "y"; }, true},
      {"otro contenido", [](Indice& i) { i.contenido = "c"; }, true},
      {"otros bytes", [](Indice& i) { i.bytes = 99; }, true},
      {"sin ficheros: la discrepancia primero", [](Indice& i) { i.ficheros.clear(); i.codigo = 1; }, false},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // Each case starts from a fresh copy, so one case's change does not carry into the next.
    Indice indice = bueno;
    caso.cambio(indice);
    auto resultado = validar_indice(indice, &publicada);
    EXPECT_EQ(resultado.has_value(), caso.acepta);
    if (!caso.acepta) {
      EXPECT_EQ(resultado.error(), "el índice no es el de la versión publicada");
    }
  }
  // Without a published version any code is accepted.
  Indice otro = bueno;
  otro.codigo = 12345;
  EXPECT_TRUE(validar_indice(otro).has_value());
}

// A path may be as long as the index that carries it; the repeat check must
// cost about one lower-case copy of it, not a multiple of its UTF-16 form.
TEST(ValidarIndice, LaMemoriaDeLaComprobacionVaConLaRuta) {
  // 8 MiB. "Ä" takes two bytes in UTF-8, so `con_acentos` has the same byte length as `en_ascii`
  // but contains no ASCII.
  constexpr std::size_t bytes_de_mas = std::size_t{8} << 20;
  std::string en_ascii(bytes_de_mas, 'A');
  std::string con_acentos;
  for (std::size_t i = 0; i < bytes_de_mas / 2; ++i) con_acentos += "Ä";
  for (const std::string& larga : {en_ascii, con_acentos}) {
    SCOPED_TRACE(larga.substr(0, 2));
    const Indice indice = indice_con({{"juego", 1, sha_a}, {larga, 1, sha_b}});
    // The index and the trace are built before the flag is set, so their own allocations are not
    // counted.
    vivos = 0;
    pico = 0;
    midiendo = true;
    const auto resultado = validar_indice(indice);
    midiendo = false;
    EXPECT_TRUE(resultado.has_value());
    // For an 8,388,608-byte path the peak may reach 25,165,824 bytes: three bytes per path byte.
    EXPECT_LE(pico.load(), static_cast<std::int64_t>(3 * larga.size())) << "for a path of " << larga.size() << " bytes";
  }
}

}  // namespace
}  // namespace tovira
