/*
 * Decides whether downloaded bytes are an ELF program this machine can run, and finds the version
 * note inside it. `leer_en` copies structures out with bounds checks. `leer_paquete` compares the
 * header with the running build's class, byte order and processor, then walks the program header
 * table. There it requires any program loader the package names to be executable here, and it uses
 * `campo_de_version` to find the version note in a note segment.
 */
#include "actualizar/paquete.h"

#include <elf.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <optional>

#include "plataforma/plataforma.h"

namespace tovira::actualizar {

namespace {

#if defined(__x86_64__)
// `procesador` names the machine in `nombre_de_esta_maquina`, and `maquina_elf` must equal the
// package's `e_machine`.
constexpr std::string_view procesador = "x86_64";
constexpr std::uint16_t maquina_elf = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::string_view procesador = "aarch64";
constexpr std::uint16_t maquina_elf = EM_AARCH64;
#elif defined(__i386__)
constexpr std::string_view procesador = "i686";
constexpr std::uint16_t maquina_elf = EM_386;
#elif defined(__arm__)
constexpr std::string_view procesador = "armv7";
constexpr std::uint16_t maquina_elf = EM_ARM;
#else
#error "unknown processor: the updater must know which programs this machine runs"
#endif

// The running build's own ELF kind.
using Cabecera = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
using Segmento = std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;
using Nota = std::conditional_t<sizeof(void*) == 8, Elf64_Nhdr, Elf32_Nhdr>;
// These come from the running build itself, so a 32-bit package is rejected on a 64-bit build.
constexpr unsigned char clase_elf = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char orden_elf = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

// A copy of the structure at `posicion`, nothing when it runs past the end.
template <class T>
std::optional<T> leer_en(std::string_view bytes, std::uint64_t posicion) {
  // Testing `posicion` first keeps `bytes.size() - posicion` from wrapping. `memcpy` also reads at
  // any alignment.
  if (posicion > bytes.size() || bytes.size() - posicion < sizeof(T)) return std::nullopt;
  T valor;
  std::memcpy(&valor, bytes.data() + posicion, sizeof(T));
  return valor;
}

// For example, 7 becomes 8 and 8 stays 8.
constexpr std::uint64_t alineado_a_4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// The version field of the build's note within the note segment at
// [inicio, inicio + largo), if that segment holds it.
std::optional<std::size_t> campo_de_version(std::string_view bytes, std::uint64_t inicio, std::uint64_t largo) {
  // The check is written as a subtraction so that `inicio + largo` cannot overflow.
  if (inicio > bytes.size() || largo > bytes.size() - inicio) return std::nullopt;
  std::uint64_t p = inicio;
  const std::uint64_t fin = inicio + largo;
  // Each note is a header, a name padded to 4 bytes and a descriptor padded to 4 bytes. With a
  // 12-byte header, the name "Tovira\0" (7, padded to 8) starts at p + 12, the 32-byte field at p
  // + 20, and the next note at p + 52.
  while (fin - p >= sizeof(Nota)) {
    const Nota nota = *leer_en<Nota>(bytes, p);
    const std::uint64_t nombre = p + sizeof(Nota);
    const std::uint64_t descripcion = nombre + alineado_a_4(nota.n_namesz);
    // A note that runs past the segment ends the search instead of reading beyond it.
    if (descripcion > fin || alineado_a_4(nota.n_descsz) > fin - descripcion) return std::nullopt;
    const std::string_view dueno = bytes.substr(nombre, nota.n_namesz);
    // The owner must include its NUL, so `n_namesz` must be 7.
    if (nota.n_type == tipo_de_nota && nota.n_descsz == largo_de_version_en_nota &&
        dueno == std::string(dueno_de_nota) + '\0') {
      return static_cast<std::size_t>(descripcion);
    }
    p = descripcion + alineado_a_4(nota.n_descsz);
  }
  return std::nullopt;
}

}  // namespace

std::string nombre_de_esta_maquina() {
  return std::string(plataforma::nombre_plataforma) + "-" + std::string(procesador);
}

Resultado<ProgramaDelPaquete> leer_paquete(std::string_view bytes) {
  const auto no_es_programa = [] { return fallo("el paquete no es un programa para " + nombre_de_esta_maquina()); };
  const auto cabecera = leer_en<Cabecera>(bytes, 0);
  if (!cabecera || std::memcmp(cabecera->e_ident, ELFMAG, SELFMAG) != 0 || cabecera->e_ident[EI_CLASS] != clase_elf ||
      cabecera->e_ident[EI_DATA] != orden_elf || cabecera->e_ident[EI_VERSION] != EV_CURRENT ||
      (cabecera->e_type != ET_EXEC && cabecera->e_type != ET_DYN) || cabecera->e_machine != maquina_elf ||
      cabecera->e_phentsize != sizeof(Segmento)) {
    return no_es_programa();
  }
  std::optional<std::size_t> version;
  for (std::uint64_t i = 0; i < cabecera->e_phnum; ++i) {
    const auto segmento = leer_en<Segmento>(bytes, cabecera->e_phoff + i * sizeof(Segmento));
    if (!segmento) return no_es_programa();
    if (segmento->p_type == PT_INTERP) {
      // The loader the kernel would start the program with: without it here
      // the restart could only fail.
      if (segmento->p_offset > bytes.size() || segmento->p_filesz > bytes.size() - segmento->p_offset ||
          segmento->p_filesz == 0) {
        return no_es_programa();
      }
      const std::string_view campo = bytes.substr(segmento->p_offset, segmento->p_filesz);
      // The loader path ends at the first NUL. `access` with `X_OK` requires it to exist and be
      // executable on this machine.
      const std::string cargador(campo.substr(0, campo.find('\0')));
      if (cargador.empty() || cargador.front() != '/' || ::access(cargador.c_str(), X_OK) != 0) {
        return fallo("el paquete pide el cargador " + cargador + ", que no está en este equipo");
      }
    } else if (segmento->p_type == PT_NOTE && !version) {
      version = campo_de_version(bytes, segmento->p_offset, segmento->p_filesz);
    }
  }
  if (!version) return fallo("el paquete no dice su versión");
  // `campo_de_version` already checked that these 32 bytes lie inside the package.
  const std::string_view campo = bytes.substr(*version, largo_de_version_en_nota);
  const std::string_view texto = campo.substr(0, campo.find('\0'));
  // The text needs a NUL inside the field, so a version has 1 to 31 characters.
  if (texto.empty() || texto.size() == campo.size()) return fallo("el paquete no dice su versión");
  return ProgramaDelPaquete{.version = std::string(texto), .posicion_de_version = *version};
}

}  // namespace tovira::actualizar
