// Makes the game builds the benchmarks publish, fast and always the same.
//
//   generar_datos [--gib N | --pequenos | --muchos plano|hondo|iguales] CARPETA_1 CARPETA_2
//
// CARPETA_1 gets build 1: exactly 2 GiB in 300 files, 15 large ones of 16 to
// 256 MiB under grandes/ and 285 small ones of 1 KiB to about 8 MiB under
// bin/ and datos/NN/. With --gib N (2 to 64) the build holds exactly N GiB:
// the same 300 files, the large ones N/2 times as large. With --pequenos the
// build is one of many small files, where the step from one object to the
// next weighs more than the bytes: 206 files, 6 large ones of 64 to 256 MiB
// and 200 of 4 KB to 900 KB (about 960 MB in all). CARPETA_2 gets build 2: hard links to every file of
// build 1 but about 1% of the bytes (one 16 MiB file and the first small
// files, bin/juego among them), which are new files with other content.
// The content is pseudo-random (xoshiro256**), so nothing compresses, and
// depends only on the file, so every run makes the same bytes. Both folders
// are removed first. Exit code 0, or 1 with the cause on standard error.
//
// --muchos makes a build where the count of files and folders weighs, not
// the bytes: `plano` 100,000 files of 1 to 64 KiB (log-uniform, about
// 1.5 GB) in 256 folders; `hondo` 10,000 such files, each 8 to 20 folders
// deep, the first seven levels shared two ways each and the rest of each
// file's folders its own (about 70,000 folders); `iguales` 100,000 empty
// files (one content) in 100 folders. Build 2 of `plano` and `hondo` has
// new content in the first files until 1% of the bytes is new; of `iguales`,
// 1% of the files (1,000) get new content of 1 KiB each, one of their own.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t grandes_MiB[] = {16, 24, 32, 48, 64, 64, 96, 96, 128, 128, 160, 192, 224, 256, 256};
constexpr int pequenos = 285;
// The small-file build.
constexpr std::uint64_t grandes_de_pequenos_MiB[] = {64, 96, 128, 160, 224, 256};
constexpr int pequenos_de_pequenos = 200;

struct Xoshiro {
  std::uint64_t s[4];
  explicit Xoshiro(std::uint64_t semilla) {
    for (auto& x : s) {  // splitmix64
      semilla += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = semilla;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      x = z ^ (z >> 31);
    }
  }
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t operator()() {
    const std::uint64_t r = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return r;
  }
};

struct Plan {
  std::string ruta;
  std::uint64_t bytes;
};

// The size of the build in GiB; the large files grow with it.
std::uint64_t gib = 2;
bool de_pequenos = false;
// The many-files builds: "plano", "hondo" or "iguales"; empty otherwise.
std::string muchos;
std::uint64_t total() { return gib * 1024 * MiB; }
std::size_t cuantos_grandes() { return !muchos.empty() ? 0 : de_pequenos ? std::size(grandes_de_pequenos_MiB) : std::size(grandes_MiB); }

// The small-file build: sizes log-uniform between 4 KB and 900 KB.
std::vector<Plan> disposicion_de_pequenos() {
  std::vector<Plan> plan;
  for (std::size_t i = 0; i < std::size(grandes_de_pequenos_MiB); ++i) {
    char nombre[64];
    std::snprintf(nombre, sizeof nombre, "grandes/paquete-%02zu.pak", i);
    plan.push_back({nombre, grandes_de_pequenos_MiB[i] * MiB});
  }
  Xoshiro azar(2025);
  for (int i = 0; i < pequenos_de_pequenos; ++i) {
    const double u = static_cast<double>(azar() >> 11) / 9007199254740992.0;
    char nombre[64];
    if (i == 0) {
      std::snprintf(nombre, sizeof nombre, "bin/juego");
    } else {
      std::snprintf(nombre, sizeof nombre, "datos/%02d/fichero-%03d.dat", i % 16, i);
    }
    plan.push_back({nombre, static_cast<std::uint64_t>(4000.0 * std::pow(900.0 / 4.0, u))});
  }
  return plan;
}

// The many-files builds (see the top of the file).
std::vector<Plan> disposicion_de_muchos() {
  std::vector<Plan> plan;
  Xoshiro azar(2026);
  auto tamano = [&] {
    const double u = static_cast<double>(azar() >> 11) / 9007199254740992.0;
    return static_cast<std::uint64_t>(1024.0 * std::pow(64.0, u));
  };
  char nombre[512];
  if (muchos == "plano") {
    for (int i = 0; i < 100'000; ++i) {
      std::snprintf(nombre, sizeof nombre, i == 0 ? "bin/juego" : "datos/%02x/fichero-%06d.dat", i % 256, i);
      plan.push_back({nombre, tamano()});
    }
  } else if (muchos == "hondo") {
    for (int i = 0; i < 10'000; ++i) {
      if (i == 0) {
        plan.push_back({"bin/juego", tamano()});
        continue;
      }
      const int hondura = 8 + static_cast<int>(azar() % 13);
      std::string ruta;
      for (int nivel = 0; nivel < hondura; ++nivel) {
        if (nivel < 7) {
          ruta += "n" + std::to_string(nivel) + ((i >> nivel) & 1 ? "b/" : "a/");
        } else {
          ruta += "f" + std::to_string(i) + "-" + std::to_string(nivel) + "/";
        }
      }
      ruta += "fichero.dat";
      plan.push_back({ruta, tamano()});
    }
  } else {
    for (int i = 0; i < 100'000; ++i) {
      std::snprintf(nombre, sizeof nombre, i == 0 ? "bin/juego" : "vacios/%02d/fichero-%06d.dat", i % 100, i);
      plan.push_back({nombre, 0});
    }
  }
  return plan;
}

std::vector<Plan> disposicion() {
  if (!muchos.empty()) return disposicion_de_muchos();
  if (de_pequenos) return disposicion_de_pequenos();
  std::vector<Plan> plan;
  std::uint64_t grandes = 0;
  for (std::size_t i = 0; i < std::size(grandes_MiB); ++i) {
    char nombre[64];
    std::snprintf(nombre, sizeof nombre, "grandes/paquete-%02zu.pak", i);
    const std::uint64_t bytes = grandes_MiB[i] * gib / 2 * MiB;
    plan.push_back({nombre, bytes});
    grandes += bytes;
  }
  // Small sizes log-uniform between 1 KiB and 8 MiB, then scaled so the build
  // is exactly `total`; the last one takes the rounding.
  Xoshiro azar(2024);
  std::vector<double> crudos;
  double suma = 0;
  for (int i = 0; i < pequenos; ++i) {
    const double u = static_cast<double>(azar() >> 11) / 9007199254740992.0;
    crudos.push_back(1024.0 * std::pow(8192.0, u));
    suma += crudos.back();
  }
  const std::uint64_t resto = total() - grandes;
  std::uint64_t puestos = 0;
  for (int i = 0; i < pequenos; ++i) {
    std::uint64_t bytes = i + 1 == pequenos ? resto - puestos
                                            : static_cast<std::uint64_t>(crudos[i] * static_cast<double>(resto) / suma);
    puestos += bytes;
    char nombre[64];
    if (i == 0) {
      std::snprintf(nombre, sizeof nombre, "bin/juego");
    } else {
      std::snprintf(nombre, sizeof nombre, "datos/%02d/fichero-%03d.dat", i % 16, i);
    }
    plan.push_back({nombre, bytes});
  }
  return plan;
}

bool escribir(const fs::path& ruta, std::uint64_t bytes, std::uint64_t semilla) {
  std::error_code error;
  fs::create_directories(ruta.parent_path(), error);
  if (error) {
    std::fprintf(stderr, "generar_datos: no se puede crear %s: %s\n", ruta.parent_path().c_str(),
                 error.message().c_str());
    return false;
  }
  const fs::path nuevo = ruta.string() + ".nuevo";
  const int fd = ::open(nuevo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "generar_datos: no se puede escribir %s: %s\n", nuevo.c_str(), std::strerror(errno));
    return false;
  }
  Xoshiro azar(semilla);
  // Only what the file takes is drawn: a build of many small files
  // would otherwise draw 4 MiB for each.
  std::vector<std::uint64_t> bufer((std::min<std::uint64_t>(bytes, 4 * MiB) + 7) / 8);
  bool bien = true;
  for (std::uint64_t quedan = bytes; quedan > 0 && bien;) {
    for (auto& x : bufer) x = azar();
    const std::size_t trozo = static_cast<std::size_t>(std::min<std::uint64_t>(quedan, 4 * MiB));
    const char* p = reinterpret_cast<const char*>(bufer.data());
    for (std::size_t hecho = 0; hecho < trozo;) {
      const ssize_t n = ::write(fd, p + hecho, trozo - hecho);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::fprintf(stderr, "generar_datos: no se puede escribir %s: %s\n", nuevo.c_str(), std::strerror(errno));
        bien = false;
        break;
      }
      hecho += static_cast<std::size_t>(n);
    }
    quedan -= trozo;
  }
  if (::close(fd) != 0 && bien) {
    std::fprintf(stderr, "generar_datos: no se puede escribir %s: %s\n", nuevo.c_str(), std::strerror(errno));
    bien = false;
  }
  if (bien) fs::rename(nuevo, ruta, error);
  if (bien && error) {
    std::fprintf(stderr, "generar_datos: no se puede colocar %s: %s\n", ruta.c_str(), error.message().c_str());
    bien = false;
  }
  return bien;
}

bool enlazar(const fs::path& origen, const fs::path& destino) {
  std::error_code error;
  fs::create_directories(destino.parent_path(), error);
  if (!error) fs::create_hard_link(origen, destino, error);
  if (error) fs::copy_file(origen, destino, error);
  if (error) {
    std::fprintf(stderr, "generar_datos: no se puede colocar %s: %s\n", destino.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int primero = 1;
  if (argc == 5 && std::string(argv[1]) == "--gib") {
    gib = std::strtoull(argv[2], nullptr, 10);
    primero = 3;
  } else if (argc == 4 && std::string(argv[1]) == "--pequenos") {
    de_pequenos = true;
    primero = 2;
  } else if (argc == 5 && std::string(argv[1]) == "--muchos") {
    muchos = argv[2];
    primero = 3;
  }
  if (argc != primero + 2 || gib < 2 || gib > 64 ||
      (!muchos.empty() && muchos != "plano" && muchos != "hondo" && muchos != "iguales")) {
    std::fprintf(stderr, "uso: generar_datos [--gib N | --pequenos | --muchos plano|hondo|iguales] CARPETA_1 CARPETA_2\n");
    return 2;
  }
  const fs::path uno = argv[primero];
  const fs::path dos = argv[primero + 1];
  std::error_code error;
  fs::remove_all(uno, error);
  fs::remove_all(dos, error);

  const std::vector<Plan> plan = disposicion();
  std::uint64_t bytes = 0;
  for (const Plan& p : plan) bytes += p.bytes;
  std::uint64_t cambiados = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const fs::path ruta = uno / plan[i].ruta;
    if (!escribir(ruta, plan[i].bytes, i + 1)) return 1;
    // Build 2: the first large file (16 MiB; none in the small-file build) and the first small files
    // until 1% of the build is new.
    const bool cambia = !muchos.empty() ? (muchos == "iguales" ? i % 100 == 0 : cambiados < bytes / 100)
                                        : (i == 0 && !de_pequenos) || (i >= cuantos_grandes() && cambiados < bytes / 100);
    if (cambia) {
      const std::uint64_t nuevos = muchos == "iguales" ? 1024 : plan[i].bytes;
      cambiados += nuevos;
      if (!escribir(dos / plan[i].ruta, nuevos, 1'000'000 + i)) return 1;
    } else if (!enlazar(ruta, dos / plan[i].ruta)) {
      return 1;
    }
  }
  std::printf("build 1: %zu ficheros, %llu bytes en %s\nbuild 2: %llu bytes nuevos en %s\n", plan.size(),
              static_cast<unsigned long long>(bytes), uno.c_str(), static_cast<unsigned long long>(cambiados),
              dos.c_str());
  return 0;
}
