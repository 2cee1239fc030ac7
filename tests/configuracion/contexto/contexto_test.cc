// The generated context: its fixed values, how it reads its version, the icon, and
// the start-up thread with its failure paths (which end the process).
#include "contexto/contexto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "contexto/hilo_de_contexto.h"
#include "contexto/icono.h"
#include "comun/version_producto.h"

namespace tovira::configuracion {
namespace {

// The output buffer is as large as the input, which is always enough because base64 decodes every
// four characters to three bytes.
std::string base64_a_texto(const std::string& b64) {
  std::string salida(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(salida.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // EVP_DecodeBlock returns a negative count for input that is not base64; an empty text is
  // returned then.
  if (n < 0) return {};
  // The count includes a zero byte for each "=" of padding and is always a multiple of three, for
  // example 152 characters give 114 bytes.
  salida.resize(static_cast<std::size_t>(n));
  while (!salida.empty() && salida.back() == '\0') salida.pop_back();  // padding
  return salida;
}

TEST(Contexto, TraeLaConfiguracionFijaCompleta) {
  // On failure the streamed error text explains why the context could not be built.
  auto c = crear_contexto(recursos_incrustados());
  ASSERT_TRUE(c.has_value()) << c.error();
  const Configuracion& conf = c->configuracion;
  EXPECT_EQ(conf.identidad.nombre_del_producto, "Tovira Games");
  EXPECT_EQ(conf.identidad.version, version_del_producto);
  EXPECT_EQ(conf.identidad.identificador, "vod.udozivezado.varezedu");

  ASSERT_EQ(conf.ventanas.size(), 1u);
  const AjustesDeVentana& v = conf.ventanas[0];
  EXPECT_EQ(v.etiqueta, "principal");
  EXPECT_EQ(v.direccion, "index.html");
  EXPECT_EQ(v.titulo, "Tovira Games");
  EXPECT_EQ(v.tamano, (Tamano{1180, 700}));
  EXPECT_EQ(v.tamano_minimo, (Tamano{940, 580}));
  EXPECT_FALSE(v.tamano_maximo.has_value());
  EXPECT_FALSE(v.posicion.has_value());
  EXPECT_TRUE(v.centrada);
  EXPECT_EQ(v.fondo, (Color{16, 12, 20, 255}));
  EXPECT_TRUE(v.decoraciones && v.redimensionable && v.maximizable && v.minimizable && v.cerrable);
  EXPECT_TRUE(v.visible && v.enfocada && v.enfocable && v.en_barra_de_tareas && v.sombra && v.soltar_ficheros);
  EXPECT_FALSE(v.maximizada || v.pantalla_completa || v.transparente || v.siempre_encima || v.siempre_debajo ||
               v.contenido_protegido);

  EXPECT_EQ(conf.politica,
            "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self'; connect-src ipc: " + std::string(origen_del_canal));
  // With no script-src directive, scripts fall under default-src 'self'.
  EXPECT_EQ(conf.politica.find("script-src"), std::string::npos);
  EXPECT_EQ(conf.objeto_global, ObjetoGlobal::si);
  EXPECT_EQ(conf.carpeta_de_pagina, "../ui");
  EXPECT_EQ(conf.iconos, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                    "icons/128x128@2x.png", "icons/icon.ico"}));

  ASSERT_EQ(conf.complementos.size(), 1u);
  // at throws if the "updater" entry is absent, so the test fails instead of reading a null value.
  const nlohmann::ordered_json& act = conf.complementos.at("updater");
  std::vector<std::string> claves;
  for (const auto& [clave, valor] : act.items()) claves.push_back(clave);
  // ordered_json keeps insertion order, so this pins the order of the keys as well as their names.
  EXPECT_EQ(claves, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(act["endpoints"].size(), 1u);
  const std::string direccion = act["endpoints"][0].get<std::string>();
  EXPECT_TRUE(direccion.starts_with("https://"));
  EXPECT_TRUE(direccion.ends_with("/descargas/lanzador/latest.json"));
  EXPECT_EQ(act["windows"], nlohmann::ordered_json({{"installMode", "passive"}}));
  const std::string clave = act["pubkey"].get<std::string>();
  // 152 base64 characters decode to 114 bytes at most, the padding included.
  EXPECT_EQ(clave.size(), 152u);
  const std::string fichero = base64_a_texto(clave);
  // On failure the decoded text is streamed, so the unexpected content is visible.
  EXPECT_TRUE(fichero.starts_with("untrusted comment: ")) << fichero;
  EXPECT_EQ(std::count(fichero.begin(), fichero.end(), '\n'), 2);

  EXPECT_EQ(c->paquete.nombre, "Tovira Games");
  EXPECT_EQ(c->paquete.version, (VersionSemantica{0, 1, 3, {}, ""}));
  EXPECT_EQ(c->paquete.autores, "Tovira Games");
  EXPECT_EQ(c->paquete.descripcion, "Tovira Games: el lanzador de escritorio (instala, actualiza y abre los juegos)");
  EXPECT_EQ(c->paquete.nombre_en_clave, "rirozurozaz");

  // ASSERT before the dereference on the next line.
  ASSERT_TRUE(c->ficheros);
  EXPECT_TRUE(c->ficheros->leer_fichero_de_pagina("/index.html").has_value());
  ASSERT_TRUE(c->icono.has_value());
  EXPECT_EQ(c->icono->ancho, 128u);
  EXPECT_EQ(c->icono->alto, 128u);
  // The same 92 granted keys that permisos_test.cc lists service by service.
  EXPECT_EQ(c->permisos.concedidas.size(), 92u);
  EXPECT_NE(c->guiones_del_puente[0].find("invoke"), std::string::npos);
  // The page shows the running version without waiting for the update check.
  EXPECT_NE(c->guiones_del_puente[0].find("'version', {value: '" + std::string(version_del_producto) + "', enumerable: true}"),
            std::string::npos);
  EXPECT_NE(c->guiones_del_puente[1].find("actualizador"), std::string::npos);
}

// The package's own reading of versions: no leading "v", and a pre-release
// part may start with a zero (the table of the reading itself is in comun).
TEST(Contexto, LasReglasDelPaqueteSonLasDeSusVersiones) {
  auto con_cero = leer_version_semantica("1.0.0-01.a-b", reglas_de_version_del_paquete);
  ASSERT_TRUE(con_cero.has_value()) << con_cero.error();
  EXPECT_EQ(*con_cero, (VersionSemantica{1, 0, 0, {"01", "a-b"}, ""}));
  auto con_v = leer_version_semantica("v1.2.3", reglas_de_version_del_paquete);
  ASSERT_FALSE(con_v.has_value());
  EXPECT_EQ(con_v.error(), "versión no válida: «v1.2.3»");
}

TEST(Icono, ElPngIncrustadoDaRgbaDesdeArribaYLoIlegibleNada) {
  auto icono = leer_icono_png(icono_png());
  ASSERT_TRUE(icono.has_value());
  // 128 × 128 pixels at four bytes each gives 65536 bytes.
  ASSERT_EQ(icono->pixeles.size(), 128u * 128u * 4u);
  // Pixel (x, y) starts at (y × width + x) × 4 and its fourth byte is alpha, with rows counted
  // from the top.
  auto alfa = [&](std::uint32_t x, std::uint32_t y) { return icono->pixeles[(y * icono->ancho + x) * 4 + 3]; };
  EXPECT_EQ(alfa(0, 0), 0);        // rounded corner
  EXPECT_EQ(alfa(64, 40), 255);    // the letter's bar, near the top
  // Pixel (64, 40) starts at (40 × 128 + 64) × 4 = 20736.
  const std::uint8_t* barra = &icono->pixeles[(40 * 128 + 64) * 4];
  EXPECT_GT(barra[0], barra[2]);   // warm colour: more red than blue, so R comes first

  // Four arbitrary bytes, an empty buffer and the first half of the valid PNG must all give no
  // icon.
  const std::uint8_t basura[] = {1, 2, 3, 4};
  EXPECT_FALSE(leer_icono_png(basura).has_value());
  EXPECT_FALSE(leer_icono_png({}).has_value());
  std::vector<std::uint8_t> cortado(icono_png().begin(), icono_png().begin() + icono_png().size() / 2);
  EXPECT_FALSE(leer_icono_png(cortado).has_value());
}

TEST(HiloDeArranque, ConstruyeEnUnHiloConPilaDe8MiB) {
  std::size_t pila = 0;
  std::string nombre;
  auto contexto = detalle::construir_en_hilo(
      recursos_incrustados(),
      [&](RecursosDePagina f) {
        // pthread_getattr_np, a GNU extension, reports the stack actually given to the running
        // thread.
        pthread_attr_t a;
        if (pthread_getattr_np(pthread_self(), &a) == 0) {
          pthread_attr_getstacksize(&a, &pila);
          pthread_attr_destroy(&a);
        }
        // Linux limits thread names to 16 bytes including the terminator, so n is zeroed and sized
        // to match.
        char n[16] = {};
        pthread_getname_np(pthread_self(), n, sizeof n);
        nombre = n;
        return crear_contexto_en_hilo(f);
      },
      pila_del_hilo_de_arranque);
  // GE, because the system may round the requested size up.
  EXPECT_GE(pila, 8u * 1024 * 1024);
  EXPECT_EQ(nombre, "contexto");
  EXPECT_EQ(contexto.configuracion.identidad.identificador, "vod.udozivezado.varezedu");
  // construir_contexto is the entry that returns the context directly, without a Resultado.
  EXPECT_EQ(construir_contexto(recursos_incrustados()).paquete.version, (VersionSemantica{0, 1, 3, {}, ""}));
}

TEST(HiloDeArranqueDeathTest, LosFallosTerminanElProcesoConUnaLinea) {
  // The threadsafe style re-runs the test binary for each child, which is needed because
  // construir_en_hilo starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto falla = [](RecursosDePagina) -> Resultado<ContextoGenerado> { return fallo("dato fijo roto"); };
  EXPECT_EXIT(detalle::construir_en_hilo(recursos_incrustados(), falla, pila_del_hilo_de_arranque),
              ::testing::ExitedWithCode(101), "^no se ha podido crear el contexto generado: dato fijo roto\n$");
  auto lanza = [](RecursosDePagina) -> Resultado<ContextoGenerado> { throw std::runtime_error("lanzado\ny roto"); };
  // The newline inside the exception text is printed as a space, so the report stays a single
  // line.
  EXPECT_EXIT(detalle::construir_en_hilo(recursos_incrustados(), lanza, pila_del_hilo_de_arranque),
              ::testing::ExitedWithCode(101), "^no se ha podido crear el contexto generado: lanzado y roto\n$");
  // No system gives a thread a stack of a petabyte.
  EXPECT_EXIT(detalle::construir_en_hilo(recursos_incrustados(), crear_contexto_en_hilo, std::size_t{1} << 50),
              ::testing::ExitedWithCode(101), "^unable to create thread with 8MiB stack: [^\n]+\n$");
  // memoria_agotada itself exits with code 7 and states the byte count.
  EXPECT_EXIT(memoria_agotada(1234), ::testing::ExitedWithCode(7), "^memory allocation of 1234 bytes failed\n$");
}

// More than any address space holds, so every allocator refuses it.
constexpr std::size_t imposible = std::size_t{1} << 50;
// Where the requests below keep what they get, so none can be left out.
void* volatile sumidero = nullptr;

TEST(HiloDeArranqueDeathTest, SinMemoriaAlConstruirDiceCuantoSePidio) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator reports an impossible request itself unless told
  // to give null, as the system's does; the death test's child inherits this.
  const char* valor = std::getenv("ASAN_OPTIONS");
  // Keeps the previous value so that it can be restored at the end of the test.
  const std::optional<std::string> antes = valor ? std::optional<std::string>(valor) : std::nullopt;
  const std::string opciones = antes.value_or("") + ":allocator_may_return_null=1";
  ::setenv("ASAN_OPTIONS", opciones.c_str(), 1);
  // It still notes the refusal before giving null.
  const std::string antes_de_la_linea = "^(==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n)?";
#else
  // Without the sanitizer, the report must be the very first output of the child.
  const std::string antes_de_la_linea = "^";
#endif
  struct Caso {
    const char* que;
    std::function<void()> pedir;
    std::size_t bytes;  // what the request asks of operator new
  };
  // Every request is far beyond any address space, so none of them can succeed.
  const Caso casos[] = {
      {"un texto", [] { sumidero = new std::string(imposible, 'x'); }, imposible + 1},  // its final zero
      {"una lista", [] { sumidero = new std::vector<char>(imposible); }, imposible},
      {"new sin excepción", [] { sumidero = new (std::nothrow) char[imposible]; }, imposible},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.que);
    // caso.pedir must end the process; if it returned, the exit code 101 and the different message
    // would make EXPECT_EXIT fail.
    auto pide = [&](RecursosDePagina) -> Resultado<ContextoGenerado> {
      caso.pedir();
      return fallo("la petición imposible ha salido bien");
    };
    // Exactly one line, with the size: no report of the thread, no second line.
    EXPECT_EXIT(detalle::construir_en_hilo(recursos_incrustados(), pide, pila_del_hilo_de_arranque),
                ::testing::ExitedWithCode(7),
                antes_de_la_linea + "memory allocation of " + std::to_string(caso.bytes) + " bytes failed\n$");
  }
#if defined(__SANITIZE_ADDRESS__)
  // Restores the environment so that later tests see ASAN_OPTIONS as it was before.
  if (antes) ::setenv("ASAN_OPTIONS", antes->c_str(), 1);
  else ::unsetenv("ASAN_OPTIONS");
#endif
}

TEST(HiloDeArranque, FueraDelHiloSinMemoriaEsBadAlloc) {
  // Only the start-up thread fails fast; elsewhere the standard contract holds.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator reports an impossible request itself";
#endif
  // Off the start-up thread, a failed throwing allocation raises std::bad_alloc and the nothrow
  // form gives null.
  EXPECT_THROW(sumidero = new std::vector<char>(imposible), std::bad_alloc);
  sumidero = new (std::nothrow) char[imposible];
  EXPECT_EQ(sumidero, nullptr);
}

}  // namespace
}  // namespace tovira::configuracion
