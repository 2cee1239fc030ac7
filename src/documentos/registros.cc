/*
 * Describes how each record in registros.h is read from JSON: every member gets its key and is
 * marked required or optional. The order of the list is also the order of values when a record
 * arrives as an array. Each `esquema_de` builds its `Estructura` once, as a function-local static,
 * and returns a reference to it.
 */
#include "documentos/registros.h"

namespace tovira {

using esquema::Estructura;
using esquema::opcional;
using esquema::requerido;

// The pointer argument is unnamed and never used; it only picks the overload. The static is built
// on the first call, and the language makes that first build happen once even across threads.
const Estructura& esquema_de(const Fichero*) {
  static const Estructura e("Fichero", {
      requerido<&Fichero::ruta>("ruta"),
      requerido<&Fichero::bytes>("bytes"),
      requerido<&Fichero::sha256>("sha256"),
  });
  return e;
}

const Estructura& esquema_de(const Juego*) {
  // Optional members left out of the document keep their defaults; "plataformas" must be present.
  static const Estructura e("Juego", {
      requerido<&Juego::id>("id"),
      requerido<&Juego::nombre>("nombre"),
      opcional<&Juego::lema>("lema"),
      opcional<&Juego::web>("web"),
      opcional<&Juego::noticias>("noticias"),
      opcional<&Juego::mundo>("mundo"),
      requerido<&Juego::plataformas>("plataformas"),
      opcional<&Juego::argumentos>("argumentos"),
  });
  return e;
}

const Estructura& esquema_de(const Catalogo*) {
  static const Estructura e("Catalogo", {
      requerido<&Catalogo::formato>("formato"),
      opcional<&Catalogo::nombre>("nombre"),
      requerido<&Catalogo::juegos>("juegos"),
  });
  return e;
}

const Estructura& esquema_de(const VersionPublicada*) {
  // In array form the first three values alone fail: the fourth field, "codigo", is required.
  static const Estructura e("VersionPublicada", {
      requerido<&VersionPublicada::formato>("formato"),
      requerido<&VersionPublicada::juego>("juego"),
      requerido<&VersionPublicada::plataforma>("plataforma"),
      requerido<&VersionPublicada::codigo>("codigo"),
      opcional<&VersionPublicada::version>("version"),
      requerido<&VersionPublicada::minimo>("minimo"),
      requerido<&VersionPublicada::indice>("indice"),
      requerido<&VersionPublicada::bytes>("bytes"),
      opcional<&VersionPublicada::ficheros>("ficheros"),
      requerido<&VersionPublicada::ejecutable>("ejecutable"),
      opcional<&VersionPublicada::contenido>("contenido"),
      opcional<&VersionPublicada::notas>("notas"),
  });
  return e;
}

const Estructura& esquema_de(const Indice*) {
  static const Estructura e("Indice", {
      requerido<&Indice::formato>("formato"),
      requerido<&Indice::juego>("juego"),
      requerido<&Indice::plataforma>("plataforma"),
      requerido<&Indice::codigo>("codigo"),
      opcional<&Indice::contenido>("contenido"),
      requerido<&Indice::ejecutable>("ejecutable"),
      requerido<&Indice::bytes>("bytes"),
      requerido<&Indice::ficheros>("ficheros"),
  });
  return e;
}

const Estructura& esquema_de(const Instalado*) {
  static const Estructura e("Instalado", {
      requerido<&Instalado::codigo>("codigo"),
      requerido<&Instalado::carpeta>("carpeta"),
      requerido<&Instalado::indice>("indice"),
  });
  return e;
}

}  // namespace tovira
