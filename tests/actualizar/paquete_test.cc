/*
 * Checks that leer_paquete accepts a program built for this machine and reads its version note. It
 * also checks that it rejects, each with its exact message, files that are not such a program or
 * whose note holds no usable version. Each rejected file is a copy of the built test program with
 * the bytes its case names changed.
 */
#include "actualizar/paquete.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "comun/ficheros_prueba.h"
#include "comun/version_producto.h"

namespace tovira::actualizar {
namespace {

// Where the loader's path lies in a program's bytes.
std::size_t posicion_del_cargador(const std::string& bytes) {
  // Copies the 64-bit ELF header and each program header out with memcpy, since the string's bytes
  // carry no alignment. It returns the file offset of the PT_INTERP segment, where the loader's
  // path text starts, or npos when there is none.
  Elf64_Ehdr cabecera;
  std::memcpy(&cabecera, bytes.data(), sizeof cabecera);
  for (std::size_t i = 0; i < cabecera.e_phnum; ++i) {
    Elf64_Phdr s;
    std::memcpy(&s, bytes.data() + cabecera.e_phoff + i * sizeof s, sizeof s);
    if (s.p_type == PT_INTERP) return s.p_offset;
  }
  return std::string::npos;
}

TEST(LeerPaquete, ElProgramaDeLaConstruccionDiceSuVersion) {
  // The test program and the launcher's own build carry the same note, and
  // the running version is read from it.
  for (const char* programa : {PROGRAMA_DE_PAQUETE, "/proc/self/exe"}) {
    SCOPED_TRACE(programa);
    const auto leido = leer_paquete(prueba::leer(programa));
    ASSERT_TRUE(leido.has_value()) << leido.error();
    EXPECT_EQ(leido->version, version_del_producto);
  }
  EXPECT_EQ(version_en_marcha(), version_del_producto);
}

TEST(LeerPaquete, LoQueNoEsUnProgramaConVersionParaEstaMaquinaSeRechaza) {
  const std::string programa = prueba::leer(PROGRAMA_DE_PAQUETE);
  const std::size_t version = leer_paquete(programa)->posicion_de_version;
  const std::string no_es = "el paquete no es un programa para " + nombre_de_esta_maquina();
  const std::string sin_version = "el paquete no dice su versión";
  struct Caso {
    const char* nombre;
    std::function<void(std::string&)> cambiar;
    std::string texto;
  };
  // 40 bytes cut inside the 64-byte ELF header; 80 keep the header but not the table after it.
  // e_machine and e_type are written in native byte order, which is this machine's and so the
  // program's own. The last note cases overwrite the 32-byte field at the version offset, either
  // with no terminator or with nothing in it.
  const Caso casos[] = {
      {"un programa de Windows", [](std::string& b) { b = "MZ\x90" + b.substr(3); }, no_es},
      {"un guion", [](std::string& b) { b = "#!/bin/sh\necho 9.9.9\n"; }, no_es},
      {"vacío", [](std::string& b) { b.clear(); }, no_es},
      {"cortado en su cabecera", [](std::string& b) { b.resize(40); }, no_es},
      {"cortado en su tabla", [](std::string& b) { b.resize(80); }, no_es},
      {"de 32 bits", [](std::string& b) { b[EI_CLASS] = ELFCLASS32; }, no_es},
      {"de otro orden de bytes", [](std::string& b) { b[EI_DATA] = ELFDATA2MSB; }, no_es},
      {"de otro procesador",
       [](std::string& b) {
         const std::uint16_t otra = EM_RISCV;
         std::memcpy(b.data() + offsetof(Elf64_Ehdr, e_machine), &otra, sizeof otra);
       },
       no_es},
      {"un objeto sin enlazar",
       [](std::string& b) {
         const std::uint16_t tipo = ET_REL;
         std::memcpy(b.data() + offsetof(Elf64_Ehdr, e_type), &tipo, sizeof tipo);
       },
       no_es},
      {"sin la nota", [&](std::string& b) { b[version - 8] = 'X'; }, sin_version},
      {"una versión que no acaba", [&](std::string& b) { b.replace(version, 32, std::string(32, '9')); },
       sin_version},
      {"una versión vacía", [&](std::string& b) { b.replace(version, 32, std::string(32, '\0')); }, sin_version},
      {"un cargador que no está",
       [](std::string& b) {
         const std::size_t p = posicion_del_cargador(b);
         ASSERT_NE(p, std::string::npos);
         b.replace(p, 4, "/nop");
       },
       ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    std::string bytes = programa;
    c.cambiar(bytes);
    const auto leido = leer_paquete(bytes);
    ASSERT_FALSE(leido.has_value());
    // An empty texto marks the loader case. Only the path's first 4 bytes become "/nop" and the
    // rest of the path stays, so the message is checked by its prefix and suffix.
    if (c.texto.empty()) {
      EXPECT_TRUE(leido.error().starts_with("el paquete pide el cargador /nop")) << leido.error();
      EXPECT_TRUE(leido.error().ends_with(", que no está en este equipo")) << leido.error();
    } else {
      EXPECT_EQ(leido.error(), c.texto);
    }
  }
}

}  // namespace
}  // namespace tovira::actualizar
