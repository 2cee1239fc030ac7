/*
 * Parses the publicar command line into either a help request or a filled Publicacion, driven by
 * one table of option names, each with its kind of value and whether it is required. leer_opciones
 * walks the arguments, looks each name up in the table, takes its value from the same argument or
 * the next one, and passes it to poner, which stores it in the matching field. Required options
 * are checked only after every argument has been read. uso builds the help text from the same
 * folder and catalogue names the publisher writes to.
 */
#include "publicar/opciones.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "documentos/rutas.h"

namespace tovira::publicar {

namespace {

// Only lista and ninguno change how the command line is read; numeric options are parsed by name
// in poner.
enum class Valor { texto, numero, ruta, lista, ninguno };

struct Opcion {
  std::string_view nombre;
  Valor valor;
  bool requerida;
};

// Missing required options are reported in this order: with none of them given, the error is
// "falta --carpeta".
constexpr Opcion opciones[] = {
    {"--carpeta", Valor::ruta, true},
    {"--raiz", Valor::ruta, true},
    {"--id", Valor::texto, true},
    {"--nombre", Valor::texto, true},
    {"--codigo", Valor::numero, true},
    {"--ejecutable", Valor::texto, true},
    {"--minimo", Valor::numero, false},
    {"--version", Valor::texto, false},
    {"--contenido", Valor::texto, false},
    {"--notas", Valor::texto, false},
    {"--plataforma", Valor::texto, false},
    {"--argumento", Valor::lista, false},
    {"--mundo", Valor::texto, false},
    {"--lema", Valor::texto, false},
    {"--web", Valor::texto, false},
    {"--noticias", Valor::texto, false},
    {"--nombre-catalogo", Valor::texto, false},
    {"--copiar", Valor::ninguno, false},
};

// Exact match only: there are no abbreviations, and a "--name=value" argument must be split before
// the lookup.
const Opcion* buscar(std::string_view nombre) {
  for (const Opcion& o : opciones) {
    if (o.nombre == nombre) return &o;
  }
  return nullptr;
}

// The whole text must be decimal digits that fit in 64 bits. "12a" stops at 'a' and fails, "-1"
// fails because an unsigned target takes no sign, and 18446744073709551616 is out of range.
Resultado<std::uint64_t> numero(std::string_view opcion, std::string_view texto) {
  std::uint64_t n = 0;
  auto [fin, error] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
  if (texto.empty() || error != std::errc() || fin != texto.data() + texto.size()) {
    return fallo(std::string(opcion) + " no es un número: «" + std::string(texto) + "»");
  }
  return n;
}

// The caller has already made sure a value is present; only the two numeric options can fail here.
Resultado<void> poner(Publicacion& p, std::string_view opcion, std::string_view valor) {
  const std::string v(valor);
  if (opcion == "--carpeta") p.carpeta = v;
  else if (opcion == "--raiz") p.raiz = v;
  else if (opcion == "--id") p.id = v;
  else if (opcion == "--nombre") p.nombre = v;
  else if (opcion == "--ejecutable") p.ejecutable = v;
  else if (opcion == "--version") p.version = v;
  else if (opcion == "--contenido") p.contenido = v;
  else if (opcion == "--notas") p.notas = v;
  else if (opcion == "--plataforma") p.plataforma = v;
  else if (opcion == "--argumento") p.argumentos.push_back(v);
  else if (opcion == "--mundo") p.mundo = v;
  else if (opcion == "--lema") p.lema = v;
  else if (opcion == "--web") p.web = v;
  else if (opcion == "--noticias") p.noticias = v;
  else if (opcion == "--nombre-catalogo") p.nombre_catalogo = v;
  else if (opcion == "--copiar") p.colocacion = Colocacion::copiar;
  else if (opcion == "--codigo" || opcion == "--minimo") {
    (opcion == "--codigo" ? p.codigo : p.minimo) = TOVIRA_INTENTAR(numero(opcion, valor));
  }
  return {};
}

}  // namespace

std::string uso() {
  const std::string publicado = "  RAIZ/" + std::string(carpeta_publicada) + "/";
  return "uso: publicar --carpeta CARPETA --raiz RAIZ --id ID --nombre NOMBRE --codigo N --ejecutable RUTA\n"
         "                [--minimo N] [--version TEXTO] [--contenido NOMBRE] [--notas TEXTO]\n"
         "                [--plataforma NOMBRE] [--argumento ARG]... [--mundo DIRECCION]\n"
         "                [--lema TEXTO] [--web DIRECCION] [--noticias DIRECCION]\n"
         "                [--nombre-catalogo TEXTO] [--copiar]\n"
         "       publicar --ayuda\n"
         "\n"
         "Publica los ficheros de CARPETA como la versión N del juego ID bajo la raíz web RAIZ:\n" +
         publicado + "objetos/<2 hex>/<sha256>          un objeto por contenido\n" +
         publicado + "juegos/ID/PLATAFORMA/indices/N.json el índice de ficheros\n" +
         publicado + "juegos/ID/PLATAFORMA/version.json   el documento de versión\n" +
         publicado + std::string(fichero_catalogo) + "                      el catálogo (se crea o se\n"
         "                                                                 sustituye la entrada ID)\n"
         "RUTA es la ruta del ejecutable dentro de CARPETA, con \"/\". --minimo vale 0 si no se da;\n"
         "--plataforma, la del lanzador de esta compilación; --mundo es relativa al catálogo.\n"
         "Los objetos son enlaces duros a los ficheros del juego cuando están en el mismo volumen\n"
         "(cámbiense los ficheros sustituyéndolos, no reescribiéndolos), si no copias; --copiar\n"
         "siempre copia. La raíz web se sirve en \"/\".\n";
}

Resultado<Orden> leer_opciones(std::span<const std::string_view> argumentos) {
  Publicacion p;
  std::set<std::string_view> dadas;
  for (std::size_t i = 0; i < argumentos.size(); ++i) {
    std::string_view arg = argumentos[i];
    // A help flag wins wherever it appears, unless an earlier argument has already failed.
    if (arg == "--ayuda" || arg == "-h" || arg == "--help") return Orden{Ayuda{}};
    std::string_view nombre = arg;
    std::optional<std::string_view> valor;
    // Splits at the first '=', so "--id=a=b" gives the value "a=b"; an argument that does not
    // start with "--" is never split.
    if (auto igual = arg.find('='); arg.starts_with("--") && igual != std::string_view::npos) {
      nombre = arg.substr(0, igual);
      valor = arg.substr(igual + 1);
    }
    const Opcion* o = buscar(nombre);
    // A flag that takes no value must not carry one, so "--copiar=x" counts as an unknown option.
    if (o == nullptr || (o->valor == Valor::ninguno && valor)) return fallo("opción desconocida: " + std::string(arg));
    // The names are views into the static table, so the set's entries stay valid.
    if (o->valor != Valor::lista && !dadas.insert(o->nombre).second) {
      return fallo(std::string(o->nombre) + " dada dos veces");
    }
    dadas.insert(o->nombre);
    if (o->valor != Valor::ninguno && !valor) {
      if (i + 1 == argumentos.size()) return fallo("falta el valor de " + std::string(o->nombre));
      // The next argument becomes the value even if it looks like an option: "--id --nombre" sets
      // the id to "--nombre".
      valor = argumentos[++i];
    }
    // --copiar receives an empty value, which poner does not read.
    TOVIRA_ASEGURAR(poner(p, o->nombre, valor.value_or("")));
  }
  for (const Opcion& o : opciones) {
    if (o.requerida && !dadas.contains(o.nombre)) return fallo("falta " + std::string(o.nombre));
  }
  return Orden{std::move(p)};
}

}  // namespace tovira::publicar
