// An install killed in the middle of its downloads resumes them on the next
// run: the real program, nginx over HTTPS with the object store throttled.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "extremo/escenario.h"

namespace tovira::prueba {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t mib = 1048576;

// The ".part" files below `carpeta` and their sizes, by the path of the file
// they become, relative to `carpeta`.
std::map<std::string, std::uint64_t> partes(const fs::path& carpeta) {
  std::map<std::string, std::uint64_t> lista;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(carpeta, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string nombre = it->path().filename().string();
    std::error_code e;
    if (nombre.ends_with(".part") && it->is_regular_file(e)) {
      const std::string ruta = fs::relative(it->path(), carpeta).generic_string();
      lista[ruta.substr(0, ruta.size() - 5)] = it->file_size(e);
    }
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
  // 6 MiB/s per connection: each big object takes about four seconds.
  arrancar_anfitrion({.limite_objetos = 6 * mib});

  const fs::path trabajo = raiz() / "selmora" / "v3.parcial";
  std::map<std::string, std::uint64_t> partidas;
  {
    Proceso primera(lanzamiento({"--prueba-instalar", "selmora"}, "primera"));
    // Killed once some download has written a few MiB of its partial file.
    const auto plazo = std::chrono::steady_clock::now() + 60s;
    bool empezada = false;
    while (!empezada && !primera.mirar() && std::chrono::steady_clock::now() < plazo) {
      for (const auto& [ruta, bytes] : partes(trabajo)) empezada = empezada || bytes >= 2 * mib;
      if (!empezada) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(empezada) << "no partial file grew in time";
    primera.senalar(SIGKILL);
    const auto final = primera.esperar(10s);
    ASSERT_TRUE(final);
    ASSERT_TRUE(final->por_senal) << "the first run ended on its own (" << describir(*final)
                                  << "): the kill came too late";
    partidas = partes(trabajo);
  }

  std::map<std::string, const Fichero*> por_ruta;
  for (const Fichero& f : publicado.indice.ficheros) por_ruta[f.ruta] = &f;
  std::map<std::string, std::uint64_t> a_reanudar;  // object path -> bytes held
  for (const auto& [ruta, bytes] : partidas) {
    ASSERT_TRUE(por_ruta.count(ruta)) << ruta;
    const Fichero& f = *por_ruta[ruta];
    if (bytes > 0 && bytes < f.bytes) {
      a_reanudar["/descargas/escritorio/objetos/" + f.sha256.substr(0, 2) + "/" + f.sha256] = bytes;
    }
  }
  ASSERT_FALSE(a_reanudar.empty()) << "the kill left no partial download";

  const Ejecucion segunda = tovira({"--prueba-instalar", "selmora"});
  ASSERT_FALSE(segunda.final.por_senal) << describir(segunda.final) << "\n" << segunda.error;
  EXPECT_EQ(segunda.final.codigo, 0) << segunda.error;
  EXPECT_EQ(segunda.error, "");
  const auto l = lineas(segunda.salida);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.front(), "World of Selmora nada → 3 (5 ficheros) en " + raiz().string());
  EXPECT_EQ(l.back(), "comprobada: 0 ficheros rotos");
  comprobar_instalado(raiz(), publicado.indice);

  // The access log of both runs: every partial object was asked for from
  // where its partial file ended, and no object was sent whole twice (a
  // transfer cut by the kill is logged with the bytes it had sent).
  std::map<std::string, std::uint64_t> tamano;
  for (const Fichero& f : publicado.indice.ficheros) {
    tamano["/descargas/escritorio/objetos/" + f.sha256.substr(0, 2) + "/" + f.sha256] = f.bytes;
  }
  std::map<std::string, std::uint64_t> enteros;  // body bytes of 200 answers
  std::map<std::string, bool> reanudado;
  for (const Peticion& p : anfitrion().peticiones()) {
    if (!tamano.count(p.ruta)) continue;
    SCOPED_TRACE(p.ruta + " " + std::to_string(p.estado) + " " + p.rango);
    EXPECT_TRUE(p.estado == 200 || p.estado == 206);
    if (p.estado == 200) enteros[p.ruta] += p.cuerpo;
    if (p.estado == 206 && a_reanudar.count(p.ruta) &&
        p.rango == "bytes=" + std::to_string(a_reanudar[p.ruta]) + "-") {
      EXPECT_EQ(p.cuerpo, tamano[p.ruta] - a_reanudar[p.ruta]);
      reanudado[p.ruta] = true;
    }
  }
  for (const auto& [ruta, bytes] : a_reanudar) {
    EXPECT_TRUE(reanudado[ruta]) << ruta << " was not resumed from " << bytes;
  }
  for (const auto& [ruta, bytes] : enteros) {
    EXPECT_LE(bytes, tamano[ruta]) << ruta << " was sent whole more than once";
  }
}

}  // namespace
}  // namespace tovira::prueba
