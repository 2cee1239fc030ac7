#include "comun/fichero/colocar.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "comun/fichero/arbol.h"
#include "comun/fichero/lectura.h"

namespace tovira {

using Paso = FalloDeDisco::Paso;

FalloDeDisco copiar_regular(EnCarpeta origen, EnCarpeta destino, const CopiaPedida& copia) {
  const Apertura entrada = abrir_regular_en(origen.carpeta, origen.nombre);
  if (!entrada) return fallo_en(Paso::abrir, entrada.error());
  if (auto f = borrar_arbol(destino.carpeta, destino.nombre)) return f;
  Descriptor salida(::openat(destino.carpeta, destino.nombre, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (salida.get() < 0) return fallo_en(Paso::abrir);
  const auto copiar = [&]() -> FalloDeDisco {
    // One byte past the size tells a longer source without reading it all.
    std::uint64_t quedan = copia.bytes;
    const Leido leido = leer_acotado(entrada.get(), un_byte_mas(copia.bytes), [&](std::string_view pieza) {
      if (pieza.size() > quedan) return EFBIG;
      quedan -= pieza.size();
      if (copia.por_trozo) copia.por_trozo(pieza.data(), pieza.size());
      return escribir_todo(salida.get(), pieza.data(), pieza.size()).error;
    }, std::size_t{1} << 20, copia.cancelacion);
    if (leido.fallo) return fallo_en(Paso::copiar, leido.fallo.error);
    if (quedan != 0) return fallo_en(Paso::copiar, ENODATA);
    if (::fchmod(salida.get(), copia.modo) != 0) return fallo_en(Paso::cambiar_modo);
    if (::fsync(salida.get()) != 0) return fallo_en(Paso::asentar);
    return salida.cerrar();
  };
  FalloDeDisco fallido = copiar();
  if (fallido) {
    (void)salida.cerrar();  // the copy has failed already, and its file goes next
    ::unlinkat(destino.carpeta, destino.nombre, 0);
  }
  return fallido;
}

Puesta poner_regular(EnCarpeta origen, EnCarpeta destino, Atajo atajo, const CopiaPedida& copia) {
  if (atajo == Atajo::enlazar) {
    if (auto f = borrar_arbol(destino.carpeta, destino.nombre)) return {std::move(f), Via::atajo};
    // Flags 0: a link in the source's place would be linked as a link,
    // never followed.
    if (::linkat(origen.carpeta, origen.nombre, destino.carpeta, destino.nombre, 0) == 0) return {};
  } else if (::renameat(origen.carpeta, origen.nombre, destino.carpeta, destino.nombre) == 0) {
    return {};
  }
  const int sin_atajo = errno;
  return {copiar_regular(origen, destino, copia), Via::copia, sin_atajo};
}

FalloDeDisco intercambiar_entre(EnCarpeta a, EnCarpeta b) {
  if (::renameat2(a.carpeta, a.nombre, b.carpeta, b.nombre, RENAME_EXCHANGE) != 0) return fallo_en(Paso::intercambiar);
  return {};
}

FalloDeDisco hacer_ejecutable_en(int carpeta, const char* nombre, SiEnlace final) {
  const Apertura fichero = abrir_regular_en(carpeta, nombre, final);
  if (!fichero) return fallo_en(Paso::abrir, fichero.error());
  struct stat datos {};
  if (::fstat(fichero.get(), &datos) != 0) return fallo_en(Paso::abrir);
  if ((datos.st_mode & 07777) != modo_de_ejecutable && ::fchmod(fichero.get(), modo_de_ejecutable) != 0) {
    return fallo_en(Paso::cambiar_modo);
  }
  // Flushed also when the mode was right already: a copy an earlier run
  // left may never have been.
  if (::fsync(fichero.get()) != 0) return fallo_en(Paso::asentar);
  return {};
}

}  // namespace tovira
