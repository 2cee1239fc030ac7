// The launcher's own figures beside the peers of bench/medir: a whole
// install through our engine, the repair check of that install, and the
// update to a build with 1% new bytes, each timed on its own with the CPU
// time it took (user + system, in seconds per 10^9 bytes handled), plus the
// process's peak memory over all three: the peak resident set and the peak
// of its private part (RssAnon, sampled every 5 ms), which is what the
// engine itself holds; the rest is mapped program code.
//
//   instalar_bench --version URL --indice-1 FICHERO --indice-2 FICHERO --raiz CARPETA
//                  [--solo-instalar | --solo-actualizar] [--fases]
//
// --solo-instalar stops after the install and leaves it in place (for a
// profile of the install alone); --solo-actualizar installs build 1 without
// a figure, waits for a line on standard input (time to attach a profiler or
// a tracer to the process) and then times the update alone. --fases prints
// each phase of each step as it starts (as the progress ticker sees it, every
// 250 ms) on standard error, with the private memory the process holds then.
// URL is the published version document (the base of the object addresses);
// the two indexes are read from the web root's files, so both builds can be
// installed one after the other. CARPETA is the games root; it is emptied
// first. Trusts the CA that SSL_CERT_FILE names. Prints one table row per
// figure in the columns of bench/medir.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "comun/cancelacion.h"
#include "documentos/registros.h"
#include "red/cliente_http.h"
#include "instalar/instalacion.h"
#include "instalar/instalado.h"
#include "instalar/reparacion.h"
#include "url/url.h"

namespace {

namespace fs = std::filesystem;
using tovira::Indice;
using tovira::Resultado;

Resultado<Indice> leer_indice(const fs::path& ruta) {
  std::ifstream entrada(ruta, std::ios::binary);
  if (!entrada) return tovira::fallo("no se puede leer " + ruta.string());
  const std::string texto{std::istreambuf_iterator<char>(entrada), {}};
  auto indice = tovira::leer_de_bytes<Indice>(texto);
  if (!indice) return tovira::fallo(ruta.string() + ": " + indice.error());
  return indice;
}

void fila(std::string_view nombre, double segundos, std::uint64_t bytes, std::string_view nota) {
  std::printf("%-46s %9.2f %10.1f  %s\n", std::string(nombre).c_str(), segundos,
              segundos > 0 ? static_cast<double>(bytes) / 1e6 / segundos : 0.0, std::string(nota).c_str());
}

double cpu_de_proceso() {
  rusage uso{};
  ::getrusage(RUSAGE_SELF, &uso);
  auto segundos = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return segundos(uso.ru_utime) + segundos(uso.ru_stime);
}

struct Medida {
  double segundos;
  double cpu;  // user + system seconds
};

template <class F>
Medida cronometrar(F&& f) {
  const double cpu = cpu_de_proceso();
  const auto inicio = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count(), cpu_de_proceso() - cpu};
}

std::string cpu_por_gb(const Medida& m, std::uint64_t bytes) {
  char texto[64];
  std::snprintf(texto, sizeof texto, "CPU %.2f s/GB", m.cpu / (static_cast<double>(bytes) / 1e9));
  return texto;
}

// The CPU seconds of a step and the peak private memory it reached.
std::string cpu_y_memoria(const Medida& m, long pico_kib) {
  char texto[96];
  std::snprintf(texto, sizeof texto, "CPU %.2f s, RssAnon %ld MiB", m.cpu, pico_kib / 1024);
  return texto;
}

// The process's private resident memory now, in KiB (RssAnon of
// /proc/self/status); 0 when it cannot be read.
long rss_anonima_kib() {
  std::ifstream estado("/proc/self/status");
  std::string linea;
  while (std::getline(estado, linea)) {
    if (linea.rfind("RssAnon:", 0) == 0) return std::atol(linea.c_str() + 8);
  }
  return 0;
}

// Samples RssAnon every 5 ms while it lives and keeps the peak.
class PicoAnonimo {
 public:
  PicoAnonimo() : hilo_([this] {
    while (!fin_.load()) {
      const long ahora = rss_anonima_kib();
      pico_ = std::max(pico_.load(), ahora);
      long visto = paso_.load();
      while (ahora > visto && !paso_.compare_exchange_weak(visto, ahora)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  ~PicoAnonimo() { parar(); }
  // The peak since the last call (or the start), in KiB; the next step's
  // peak then starts from what the process holds now.
  long de_este_paso() {
    const long ahora = rss_anonima_kib();
    const long pico = std::max(paso_.exchange(ahora), ahora);
    return pico;
  }
  long parar() {
    fin_.store(true);
    if (hilo_.joinable()) hilo_.join();
    return std::max(pico_.load(), rss_anonima_kib());
  }

 private:
  std::atomic<bool> fin_{false};
  std::atomic<long> pico_{0};
  std::atomic<long> paso_{0};
  std::thread hilo_;
};

int fallar(std::string_view que, const std::string& texto) {
  std::fprintf(stderr, "instalar_bench: %s: %s\n", std::string(que).c_str(), texto.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string version, indice_1, indice_2, raiz;
  bool solo_instalar = false;
  bool solo_actualizar = false;
  bool fases = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view opcion = argv[i];
    if (opcion == "--fases") {
      fases = true;
      continue;
    }
    if (opcion == "--solo-instalar" || opcion == "--solo-actualizar") {
      (opcion == "--solo-instalar" ? solo_instalar : solo_actualizar) = true;
      continue;
    }
    if (i + 1 == argc) break;
    const char* valor = argv[++i];
    if (opcion == "--version") version = valor;
    else if (opcion == "--indice-1") indice_1 = valor;
    else if (opcion == "--indice-2") indice_2 = valor;
    else if (opcion == "--raiz") raiz = valor;
  }
  if (version.empty() || indice_1.empty() || indice_2.empty() || raiz.empty()) {
    std::fprintf(stderr, "uso: instalar_bench --version URL --indice-1 FICHERO --indice-2 FICHERO --raiz CARPETA\n");
    return 2;
  }
  auto direccion = tovira::url::Url::analizar(version);
  if (!direccion) return fallar(version, direccion.error());
  auto uno = leer_indice(indice_1);
  if (!uno) return fallar("índice 1", uno.error());
  // Build 2's index is read only when the update needs it, so the install's
  // peak holds what a launcher holds then: the index it installs.
  Resultado<Indice> dos = tovira::fallo("sin leer");
  auto cliente = tovira::crear_cliente_http();
  if (!cliente) return fallar("cliente", cliente.error());
  std::error_code error;
  fs::remove_all(raiz, error);
  fs::create_directories(raiz, error);
  if (error) return fallar(raiz, error.message());
  const auto cancelacion = tovira::nueva_cancelacion();
  PicoAnonimo pico;

  // What the process holds before any step: the index of build 1 read
  // whole, the client, the program.
  // Each step's peak starts from what the process holds once the heap has
  // given back what the step before freed.
  auto empezar_paso = [&] {
    ::malloc_trim(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no sample from before the trim is left
    return pico.de_este_paso();
  };
  const long base_kib = empezar_paso();
  // A step's note: its CPU time per GB (per step where it moves no bytes)
  // and the peak of its private memory.
  // The part of the peak the step itself added to what the process held
  // before it is said too.
  long antes_del_paso_kib = base_kib;
  auto nota = [&](const Medida& m, std::uint64_t bytes) {
    const long pico_kib = pico.de_este_paso();
    return (bytes > 0 ? cpu_por_gb(m, bytes) + ", " : std::string()) + cpu_y_memoria(m, pico_kib) + " (+" +
           std::to_string(std::max(0L, pico_kib - antes_del_paso_kib) / 1024) + " MiB del paso)";
  };

  Resultado<tovira::Instalado> instalado = tovira::fallo("sin hacer");
  // --fases: each phase as the ticker first reports it (every 250 ms), with
  // the seconds since the start, on standard error.
  const auto inicio = std::chrono::steady_clock::now();
  std::string fase_vista = "-";
  const tovira::AvisadorDeProgreso avisador =
      !fases ? nullptr : tovira::crear_avisador([&](tovira::Progreso p) {
        if (p.fase == fase_vista) return;
        fase_vista = p.fase;
        std::fprintf(stderr, "%8.2f s  %-12s RssAnon %ld MiB\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count(), p.fase.c_str(),
                     rss_anonima_kib() / 1024);
      });
  const tovira::Ejecucion ejecucion{
      .cliente = *cliente, .base = *direccion, .cancelacion = cancelacion, .avisador = avisador};
  Medida m = cronometrar([&] { instalado = tovira::instalar_version(raiz, *uno, ejecucion); });
  if (!instalado) return fallar("instalar", instalado.error());
  if (!solo_actualizar) fila("lanzador: instalar (4 descargas, SHA-256)", m.segundos, uno->bytes, nota(m, uno->bytes));

  if (solo_instalar) return 0;
  if (solo_actualizar) {
    std::fprintf(stderr, "instalar_bench: build 1 instalada (proceso %d); Intro para actualizar\n", static_cast<int>(::getpid()));
    std::getchar();
  }

  if (!solo_actualizar) {
    Resultado<std::uint64_t> danados = tovira::fallo("sin hacer");
    antes_del_paso_kib = empezar_paso();
    m = cronometrar([&] { danados = tovira::reparar_version(raiz, uno->juego, ejecucion); });
    if (!danados) return fallar("reparar", danados.error());
    fila("lanzador: comprobar lo instalado (reparar)", m.segundos, uno->bytes,
         std::to_string(*danados) + " dañados, " + nota(m, uno->bytes));
    // What the start-up and the game's state pay for the record: it is read
    // and checked whole.
    std::optional<tovira::Instalado> leido;
    antes_del_paso_kib = empezar_paso();
    m = cronometrar([&] { leido = tovira::leer_instalado(raiz, uno->juego); });
    if (!leido) return fallar("leer lo instalado", "no se lee");
    fila("lanzador: leer lo instalado (leer_instalado)", m.segundos, 0,
         std::to_string(leido->indice.ficheros.size()) + " entradas, " + nota(m, 0));
  }

  dos = leer_indice(indice_2);
  if (!dos) return fallar("índice 2", dos.error());
  std::set<std::string> viejos;
  for (const auto& f : uno->ficheros) viejos.insert(f.sha256);
  std::uint64_t nuevos = 0;
  for (const auto& f : dos->ficheros) {
    if (viejos.insert(f.sha256).second) nuevos += f.bytes;
  }
  viejos.clear();
  antes_del_paso_kib = empezar_paso();
  m = cronometrar([&] { instalado = tovira::instalar_version(raiz, *dos, ejecucion); });
  if (!instalado) return fallar("actualizar", instalado.error());
  fila("lanzador: actualizar (1% nuevo)", m.segundos, nuevos,
       "MB/s de los " + std::to_string(nuevos / 1000000) + " MB nuevos, " + nota(m, 0));
  std::printf("%-46s %9s %10s  %ld MiB\n", "lanzador: memoria privada antes de instalar", "", "", base_kib / 1024);

  const long anonima = pico.parar();
  rusage uso{};
  ::getrusage(RUSAGE_SELF, &uso);
  std::printf("%-46s %9s %10s  %ld MiB\n", "lanzador: memoria residente (pico)", "", "", uso.ru_maxrss / 1024);
  std::printf("%-46s %9s %10s  %ld MiB\n", "lanzador: memoria privada, RssAnon (pico)", "", "", anonima / 1024);
  fs::remove_all(raiz, error);
  return 0;
}
