// The build's version as every program file carries it: an ELF note that the
// updater reads from a package's bytes (actualizar/paquete.h). The running
// program's version is read from this very note, so what a build says of
// itself and what it answers are one text.
#include <array>
#include <cstdint>
#include <string_view>

#include "actualizar/paquete.h"
#include "comun/version_producto.h"

namespace tovira::actualizar {

namespace {

struct alignas(4) NotaDeVersion {
  std::uint32_t largo_dueno;
  std::uint32_t largo_version;
  std::uint32_t tipo;
  std::array<char, 8> dueno;
  std::array<char, largo_de_version_en_nota> version;
};

constexpr NotaDeVersion hacer_nota(std::string_view version) {
  static_assert(dueno_de_nota.size() < 8);
  NotaDeVersion n{.largo_dueno = static_cast<std::uint32_t>(dueno_de_nota.size() + 1),
                  .largo_version = static_cast<std::uint32_t>(largo_de_version_en_nota),
                  .tipo = tipo_de_nota,
                  .dueno = {},
                  .version = {}};
  for (std::size_t i = 0; i < dueno_de_nota.size(); ++i) n.dueno[i] = dueno_de_nota[i];
  for (std::size_t i = 0; i < version.size(); ++i) n.version[i] = version[i];
  return n;
}

static_assert(version_del_producto.size() < largo_de_version_en_nota, "the version does not fit its note");

[[gnu::used, gnu::section(".note.tovira.version")]] alignas(4) constexpr NotaDeVersion nota = hacer_nota(version_del_producto);

}  // namespace

std::string_view version_en_marcha() { return std::string_view(nota.version.data()); }

}  // namespace tovira::actualizar
