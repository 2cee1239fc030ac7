// Whole-file reads and writes for the tests' fixtures, with plain streams, so
// that a test never checks the file layer with the file layer itself.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovira::prueba {

// Writes `bytes` as the whole of `ruta`, creating the missing parent folders.
// Throws std::runtime_error when the bytes cannot be written: a fixture that
// is not there would make the test prove nothing.
inline void escribir(const std::filesystem::path& ruta, std::string_view bytes) {
  if (ruta.has_parent_path()) std::filesystem::create_directories(ruta.parent_path());
  std::ofstream salida(ruta, std::ios::binary | std::ios::trunc);
  salida.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!salida.flush()) throw std::runtime_error("no se puede escribir " + ruta.string());
}

// What is left in `entrada`, copied by the library a buffer at a time: the
// test programs are built without optimisation, where taking a file of a
// few MiB a character at a time costs seconds under a sanitizer.
inline std::string todo_de(std::istream& entrada) {
  std::ostringstream todo;
  todo << entrada.rdbuf();
  return std::move(todo).str();
}

// Everything `ruta` gives until its end (a pipe's too), "" when it cannot be
// opened.
inline std::string leer(const std::filesystem::path& ruta) {
  std::ifstream entrada(ruta, std::ios::binary);
  return todo_de(entrada);
}

// The bytes of the regular file `ruta` (links followed), or nothing when it is
// missing, is not a regular file or cannot be opened.
inline std::optional<std::string> leer_si_hay(const std::filesystem::path& ruta) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(ruta, error)) return std::nullopt;
  std::ifstream entrada(ruta, std::ios::binary);
  if (!entrada) return std::nullopt;
  return todo_de(entrada);
}

// The names in `carpeta`, sorted.
inline std::vector<std::string> nombres_en(const std::filesystem::path& carpeta) {
  std::vector<std::string> nombres;
  for (const auto& entrada : std::filesystem::directory_iterator(carpeta)) {
    nombres.push_back(entrada.path().filename().string());
  }
  std::sort(nombres.begin(), nombres.end());
  return nombres;
}

// What the shell command `orden` printed on its standard output.
inline std::string salida_de(const std::string& orden) {
  FILE* salida = ::popen(orden.c_str(), "r");
  if (salida == nullptr) return "popen: " + std::system_category().message(errno);
  std::string texto;
  char trozo[4096];
  while (const std::size_t n = std::fread(trozo, 1, sizeof trozo, salida)) texto.append(trozo, n);
  ::pclose(salida);
  return texto;
}

}  // namespace tovira::prueba
