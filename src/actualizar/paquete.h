// What a downloaded package must be before it may take the program's name.
//
// On Linux the package is the new program file itself. Its signature says who
// made the bytes; this says what they are: an ELF program for this machine
// (the running build's class, byte order and processor, its program loader
// present here) that names its own version in a note the build puts in every
// program file (section ".note.tovira.version": owner "Tovira", type 1, the
// version text in a fixed field of `largo_de_version_en_nota` bytes, padded
// with zeros). Reading it runs nothing of the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "comun/resultado.h"

namespace tovira::actualizar {

inline constexpr std::string_view dueno_de_nota = "Tovira";
inline constexpr std::uint32_t tipo_de_nota = 1;
inline constexpr std::size_t largo_de_version_en_nota = 32;

// The running launcher's version, as the build names it ("0.1.3"):
// `version_del_producto` of comun/version_producto.h, read from the version
// note this program file carries.
std::string_view version_en_marcha();

// This machine as the update document names it: "{platform}-{processor}"
// ("linux-x86_64").
std::string nombre_de_esta_maquina();

struct ProgramaDelPaquete {
  std::string version;  // as the note writes it
  // Where the note's version field starts in the package's bytes.
  std::size_t posicion_de_version = 0;
};

// Reads what `bytes` say of themselves. Fails with "el paquete no es un
// programa para {maquina}" (not ELF, another class, byte order, processor or
// kind of file, or a table that runs past its end), "el paquete pide el
// cargador {ruta}, que no está en este equipo", or "el paquete no dice su
// versión" (no note, or a note whose field is not a text).
Resultado<ProgramaDelPaquete> leer_paquete(std::string_view bytes);

}  // namespace tovira::actualizar
