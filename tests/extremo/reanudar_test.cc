// An install killed in the middle of its downloads resumes them on the next
// run: the real program, nginx over HTTPS with the object store throttled.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extremo/escenario.h"
#include "documentos/rutas.h"
#include "instalar/descarga.h"

namespace tovira::prueba {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t mib = 1048576;

// The partial files of `ficheros` below `carpeta` and their sizes, by the
// path of the file they become, relative to `carpeta`.
std::map<std::string, std::uint64_t> partes(const fs::path& carpeta, const std::vector<Fichero>& ficheros) {
  std::map<std::string, std::uint64_t> lista;
  for (const Fichero& f : ficheros) {
    // The program may rename the file away before the stat; a failed stat
    // gives -1, which must not read as a huge file.
    std::error_code e;
    const std::uint64_t bytes = fs::file_size(ruta_de_parcial(carpeta, f.sha256), e);
    if (e) continue;
    lista[f.ruta] = bytes;
  }
  return lista;
}

class ConsolaReanudar : public Escenario {};

TEST_F(ConsolaReanudar, UnaInstalacionMatadaSigueDondeSeQuedo) {
  std::vector<FicheroDeJuego> ficheros{{"selmora.sh", "#!/bin/sh\necho Selmora\n"},
                                       {"datos/ajustes.ini", "[mundo]\nnombre=Selmora\n"}};
  for (int i = 1; i <= 3; ++i) {
    ficheros.push_back({"datos/region" + std::to_string(i) + ".pak", datos_de_relleno(24 * mib, i)});
  }
  const auto publicado = publicar_selmora(ficheros, "selmora.sh");
  // The first 4 MiB of each object at full speed, the rest at 256 KiB/s: a
  // big object then needs more than a minute to finish, so the kill lands in
  // the middle of its download however slow this machine is. The limit is
  // lifted for the second run.
  arrancar_servidor({.limite_objetos = 256 * 1024, .limite_tras = 4 * mib});

  const fs::path trabajo = raiz() / "selmora" / "v3.parcial";
  std::map<std::string, std::uint64_t> partidas;
  {
    Proceso primera(lanzamiento({"--prueba-instalar", "selmora"}, "primera"));
    // Killed once some download has written a few MiB of its partial file.
    const auto plazo = std::chrono::steady_clock::now() + 120s;
    bool empezada = false;
    while (!empezada && !primera.mirar() && std::chrono::steady_clock::now() < plazo) {
      for (const auto& [ruta, bytes] : partes(trabajo, publicado.indice.ficheros)) {
        empezada = empezada || bytes >= 2 * mib;
      }
      if (!empezada) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(empezada) << "no partial file grew in time";
    primera.senalar(SIGKILL);
    const auto final = primera.esperar(10s);
    ASSERT_TRUE(final);
    ASSERT_TRUE(final->por_senal) << "the first run ended on its own (" << describir(*final)
                                  << "): the kill came too late";
    partidas = partes(trabajo, publicado.indice.ficheros);
  }

  // What the kill left, by object path: the bytes of each partial file, and
  // the objects already placed. (A partial file that holds the whole object
  // is fetched again in full by design, like one that holds nothing.)
  const auto objeto = [](const Fichero& f) {
    return "/descargas/escritorio/" + ruta_de_objeto(f.sha256);
  };
  std::map<std::string, std::uint64_t> a_reanudar;
  std::set<std::string> enteros;
  for (const Fichero& f : publicado.indice.ficheros) {
    std::error_code e;
    if (fs::file_size(trabajo / f.ruta, e) == f.bytes && !e) enteros.insert(objeto(f));
    const auto parte = partidas.find(f.ruta);
    if (parte == partidas.end()) continue;
    if (parte->second > 0 && parte->second < f.bytes) a_reanudar[objeto(f)] = parte->second;
  }
  ASSERT_FALSE(a_reanudar.empty()) << "the kill left no partial download";

  servidor().quitar_limite();
  const Ejecucion segunda = tovira({"--prueba-instalar", "selmora"});
  ASSERT_FALSE(segunda.final.por_senal) << describir(segunda.final) << "\n" << segunda.error;
  EXPECT_EQ(segunda.final.codigo, 0) << segunda.error;
  EXPECT_EQ(segunda.error, "");
  const auto l = lineas(segunda.salida);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.front(), "World of Selmora nada → 3 (5 ficheros) en " + raiz().string());
  EXPECT_EQ(l.back(), "comprobada: 0 ficheros rotos");
  comprobar_instalado(raiz(), publicado.indice);

  // The access log of both runs. The first run asked once for each object it
  // started. What had reached the disk is not asked for again: an object
  // already placed was asked for once in all, a partial one was resumed from
  // where its file ended. Bytes the server had sent that never reached the
  // disk (still in a buffer at the kill) may be asked for again.
  std::map<std::string, std::vector<Peticion>> por_objeto;
  for (const Peticion& p : servidor().peticiones()) por_objeto[p.ruta].push_back(p);
  for (const Fichero& f : publicado.indice.ficheros) {
    const std::string ruta = objeto(f);
    SCOPED_TRACE(f.ruta + " " + ruta);
    const auto& lista = por_objeto[ruta];
    ASSERT_FALSE(lista.empty());
    for (const Peticion& p : lista) EXPECT_TRUE(p.estado == 200 || p.estado == 206) << p.estado;
    if (enteros.contains(ruta)) {
      EXPECT_EQ(lista.size(), 1u) << "placed before the kill, asked for again";
    } else if (a_reanudar.contains(ruta)) {
      // The cut request of the first run may be logged after the second
      // run's, so the order is not checked.
      ASSERT_EQ(lista.size(), 2u);
      const Peticion& reanudada = lista[0].estado == 206 ? lista[0] : lista[1];
      const Peticion& primera = lista[0].estado == 206 ? lista[1] : lista[0];
      EXPECT_EQ(primera.estado, 200);
      EXPECT_EQ(primera.rango, "-");
      EXPECT_EQ(reanudada.estado, 206);
      EXPECT_EQ(reanudada.rango, "bytes=" + std::to_string(a_reanudar[ruta]) + "-");
      EXPECT_EQ(reanudada.cuerpo, f.bytes - a_reanudar[ruta]);
    } else {
      // Nothing of it kept: asked for whole, once in each run at most.
      EXPECT_LE(lista.size(), 2u);
      EXPECT_TRUE(std::any_of(lista.begin(), lista.end(),
                              [&](const Peticion& p) { return p.estado == 200 && p.cuerpo == f.bytes; }));
    }
  }
}

}  // namespace
}  // namespace tovira::prueba
