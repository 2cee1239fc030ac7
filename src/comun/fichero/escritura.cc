/*
 * Gathers a file's pieces in a 256 KiB buffer so that they go out in few large writes. On that
 * writer it builds the durable replace: a fresh ".nuevo" file is filled, flushed and closed, then
 * renamed over the name, and the folder is flushed.
 */
#include "comun/fichero/escritura.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "comun/fichero/arbol.h"
#include "comun/fichero/descriptor.h"

namespace tovira {

EscrituraPorPartes::EscrituraPorPartes(int fd)
    : fd_(fd), bufer_(std::make_unique_for_overwrite<char[]>(largo_de_bufer)) {}

void EscrituraPorPartes::anadir(std::string_view pieza) {
  while (!pieza.empty() && !fallo_) {
    // The direct path is taken only with an empty buffer, so order is kept. For example, a 300 KiB
    // piece with usado_ at 0 goes out in one escribir_todo; with 10 bytes buffered it is copied in
    // and written in parts.
    if (usado_ == 0 && pieza.size() >= largo_de_bufer) {
      // A piece as large as the buffer goes out as it is.
      fallo_ = escribir_todo(fd_, pieza.data(), pieza.size());
      return;
    }
    const std::size_t n = std::min(largo_de_bufer - usado_, pieza.size());
    std::memcpy(bufer_.get() + usado_, pieza.data(), n);
    usado_ += n;
    pieza.remove_prefix(n);
    // When that write fails, fallo_ ends the loop and the rest of the piece is dropped.
    if (usado_ == largo_de_bufer) (void)vaciar();  // kept in `fallo_`
  }
}

FalloDeDisco EscrituraPorPartes::vaciar() {
  // usado_ is reset even after a failure, so bytes already dropped are never written later.
  if (!fallo_ && usado_ > 0) fallo_ = escribir_todo(fd_, bufer_.get(), usado_);
  usado_ = 0;
  return fallo_;
}

FalloDeDisco reemplazar_por_partes_en(int carpeta, std::string_view nombre,
                                      const std::function<void(EscrituraPorPartes&)>& escribir, mode_t modo) {
  const std::string final(nombre);
  const std::string nuevo = final + ".nuevo";
  const auto al_escribir = [&](int e) { return FalloDeDisco{e, FalloDeDisco::Paso::escribir, nuevo}; };
  const auto al_renombrar = [&](int e) { return FalloDeDisco{e, FalloDeDisco::Paso::renombrar, final}; };
  // Whatever stands at the ".nuevo" name goes first, so the exclusive create below does not fail
  // with EEXIST.
  if (const auto f = borrar_arbol(carpeta, nuevo)) return al_escribir(f.error);
  Apertura abierta = abrir_en({carpeta, nuevo.c_str()}, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, modo);
  if (!abierta) return al_escribir(abierta.error());
  Descriptor fd = std::move(abierta).tomar();
  {
    EscrituraPorPartes salida(fd.get());
    escribir(salida);
    // The writer lives only in this block. On any early return the Descriptor closes the file.
    if (const auto f = salida.vaciar()) return al_escribir(f.error);
  }
  if (const auto f = asentar_abierto(fd.get())) return al_escribir(f.error);
  if (const auto f = fd.cerrar()) return al_escribir(f.error);
  if (const auto f = renombrar_en({carpeta, nuevo.c_str()}, {carpeta, final.c_str()})) return al_renombrar(f.error);
  // The rename is only durable once the folder is: a failed flush is a failed save.
  if (const auto f = asentar_abierto(carpeta)) return al_renombrar(f.error);
  return {};
}

}  // namespace tovira
