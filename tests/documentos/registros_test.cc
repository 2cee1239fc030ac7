/*
 * Tests the record reader and writer: leer_de_bytes<T> parses JSON text into a record through the
 * schema each type declares with esquema_de and fails with messages the tests match by fragment,
 * escribir_compacto and escribir_bonito write records back, and leer_json_libre parses without a
 * schema. Records are read either as objects keyed by field name or as arrays holding the fields
 * in declaration order. comprobar_casos runs a table of inputs for one type, each expecting
 * success or an error containing a given fragment. The local types declare shapes the shipped
 * records use: 32-bit numbers, maps of records, booleans, reals and optional members.
 */
#include "documentos/registros.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace tovira {
namespace {

// Shapes the add-on records need: a 32-bit field, a map of text to record and
// records inside lists. Declared here the way any record is declared.
struct Entrada {
  std::string version;
  std::vector<Fichero> ficheros;
  bool operator==(const Entrada&) const = default;
};
// interfaz keeps 0 when the key is absent, since it is declared optional below.
struct Tabla {
  std::uint32_t interfaz = 0;
  std::map<std::string, Entrada> entradas;
};
// The pointer parameter only selects the overload for Entrada and is not used; the static schema
// is built once, on the first call. version must be present, while ficheros may be left out and
// then stays empty.
const esquema::Estructura& esquema_de(const Entrada*) {
  static const esquema::Estructura e("Entrada", {
      esquema::requerido<&Entrada::version>("version"),
      esquema::opcional<&Entrada::ficheros>("ficheros"),
  });
  return e;
}
// entradas is required, so "entradas":{} must be written even when there are none.
const esquema::Estructura& esquema_de(const Tabla*) {
  static const esquema::Estructura e("Tabla", {
      esquema::opcional<&Tabla::interfaz>("interfaz"),
      esquema::requerido<&Tabla::entradas>("entradas"),
  });
  return e;
}

// The shapes of the page's answers: truth values, real numbers and members
// that may be null.
struct Respuesta {
  bool hecho = false;
  double ritmo = 0.0;
  std::optional<std::uint64_t> codigo = 7;  // a default that null must clear
  std::optional<std::string> error;
  std::optional<Entrada> entrada;
  bool operator==(const Respuesta&) const = default;
};
// Every member but hecho is optional; for std::optional members a JSON null gives nullopt, while
// ritmo, a plain double, refuses null.
const esquema::Estructura& esquema_de(const Respuesta*) {
  static const esquema::Estructura e("Respuesta", {
      esquema::requerido<&Respuesta::hecho>("hecho"),
      esquema::opcional<&Respuesta::ritmo>("ritmo"),
      esquema::opcional<&Respuesta::codigo>("codigo"),
      esquema::opcional<&Respuesta::error>("error"),
      esquema::opcional<&Respuesta::entrada>("entrada"),
  });
  return e;
}

// Reading also accepts "f" as a digest elsewhere, so the digest's form is not checked by the
// reader.
const std::string sha_de_prueba(64, 'a');

// bytes is spliced in unquoted, so each number test controls the exact token: fichero_json("-0")
// gives "bytes":-0.
std::string fichero_json(std::string_view bytes) {
  return R"({"ruta":"a/b.txt","bytes":)" + std::string(bytes) + R"(,"sha256":")" + sha_de_prueba + R"("})";
}

// `n` arrays nested inside one another.
std::string anidado(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

struct Caso {
  std::string nombre;
  std::string entrada;
  std::string error;  // empty: the read succeeds; else a part of the error text
};

// An empty error expects success; otherwise the read must fail and its message contain the
// fragment, so a case can match only the part of the wording it cares about.
template <class T>
void comprobar_casos(const std::vector<Caso>& casos) {
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    Resultado<T> r = leer_de_bytes<T>(c.entrada);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(Registros, FormasDeUnFichero) {
  comprobar_casos<Fichero>({
      {"objeto", fichero_json("5"), ""},
      {"clave ajena con lista, objeto y null",
       R"({"ruta":"a","otra":[{"x":[1,{"y":null}]},null],"bytes":5,"sha256":"f"})", ""},
      {"claves ajenas de todo tipo", R"({"n":null,"b":true,"f":-1.5e3,"s":"x","o":{},"l":[],"ruta":"a","bytes":5,"sha256":"f"})", ""},
      {"lista completa", R"(["a",5,"f"])", ""},
      {"lista corta", R"(["a",5])", "invalid length 2, expected struct Fichero with 3 elements"},
      {"lista vacía", "[]", "invalid length 0, expected struct Fichero with 3 elements"},
      {"lista larga", R"(["a",5,"f",1])", "expected struct Fichero with 3 elements"},
      {"clave repetida con el mismo valor", R"({"ruta":"a","ruta":"a","bytes":5,"sha256":"f"})",
       "duplicate field `ruta`"},
      {"clave ajena repetida", R"({"x":1,"x":2,"ruta":"a","bytes":5,"sha256":"f"})", ""},
      {"falta un campo", R"({"ruta":"a","sha256":"f"})", "missing field `bytes`"},
      {"el primero que falta", "{}", "missing field `ruta`"},
      {"mayúsculas son otra clave", R"({"Ruta":"a","bytes":5,"sha256":"f"})", "missing field `ruta`"},
      {"mayúsculas se saltan", R"({"RUTA":7,"ruta":"a","bytes":5,"sha256":"f"})", ""},
      {"clave con escapes", R"({"r\u0075ta":"a","bytes":5,"sha256":"f"})", ""},
      {"null", "null", "invalid type: null, expected struct Fichero"},
      {"texto", R"("a")", "expected struct Fichero"},
      {"número", "5", "expected struct Fichero"},
      {"ruta numérica", R"({"ruta":5,"bytes":5,"sha256":"f"})", "invalid type: integer `5`, expected a string"},
      {"ruta lista", R"({"ruta":[],"bytes":5,"sha256":"f"})", "invalid type: sequence, expected a string"},
      {"ruta null", R"({"ruta":null,"bytes":5,"sha256":"f"})", "invalid type: null, expected a string"},
      {"sha256 booleano", R"(["a",5,true])", "invalid type: boolean `true`, expected a string"},
  });
}

// bytes is u64: 18446744073709551615 is its maximum and one more is refused as a value, like -1
// and -0, while 1.0 or 1e3 is refused as a type though integral. A leading zero or plus sign is
// not JSON, so those fail as parse errors.
TEST(Registros, EnterosSinSigno) {
  comprobar_casos<Fichero>({
      {"cero", fichero_json("0"), ""},
      {"máximo", fichero_json("18446744073709551615"), ""},
      {"máximo más uno", fichero_json("18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"muy grande", fichero_json("123456789012345678901234567890"), "expected u64"},
      {"menos uno", fichero_json("-1"), "invalid value: integer `-1`, expected u64"},
      {"menos cero", fichero_json("-0"), "invalid value: integer `-0`, expected u64"},
      {"fracción", fichero_json("1.0"), "invalid type: floating point `1.0`, expected u64"},
      {"exponente", fichero_json("1e3"), "invalid type: floating point `1e3`, expected u64"},
      {"texto de cifras", fichero_json(R"("12")"), R"(invalid type: string "12", expected u64)"},
      {"cero a la izquierda", fichero_json("012"), "parse error"},
      {"signo más", fichero_json("+1"), "parse error"},
      {"null", fichero_json("null"), "invalid type: null, expected u64"},
  });
  // The maximum must come back exactly.
  EXPECT_EQ(leer_de_bytes<Fichero>(fichero_json("18446744073709551615"))->bytes, 18446744073709551615u);

  // interfaz is u32, so the bound moves to 4294967295.
  comprobar_casos<Tabla>({
      {"32 bits: máximo", R"({"interfaz":4294967295,"entradas":{}})", ""},
      {"32 bits: máximo más uno", R"({"interfaz":4294967296,"entradas":{}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"32 bits: negativo", R"({"interfaz":-5,"entradas":{}})", "expected u32"},
  });
  EXPECT_EQ(leer_de_bytes<Tabla>(R"({"interfaz":4294967295,"entradas":{}})")->interfaz, 4294967295u);
}

TEST(Registros, ValoresPorDefectoYNull) {
  const std::string base = R"("id":"selmora","nombre":"Selmora","plataformas":{"windows":"v.json"})";
  // Only id, nombre and plataformas are required; the four text fields left out read as "" and
  // argumentos as empty, but an explicit null for any of them fails.
  Resultado<Juego> j = leer_de_bytes<Juego>("{" + base + "}");
  ASSERT_TRUE(j.has_value()) << j.error();
  EXPECT_EQ(*j, (Juego{"selmora", "Selmora", "", "", "", "", {{"windows", "v.json"}}, {}}));

  comprobar_casos<Juego>({
      {"lema null", "{" + base + R"(,"lema":null})", "invalid type: null, expected a string"},
      {"argumentos null", "{" + base + R"(,"argumentos":null})", "expected a sequence"},
      {"argumentos con null", "{" + base + R"(,"argumentos":["-a",null]})", "expected a string"},
      {"plataformas null", R"({"id":"a","nombre":"b","plataformas":null})", "expected a map"},
      {"plataformas lista", R"({"id":"a","nombre":"b","plataformas":["x"]})", "invalid type: sequence, expected a map"},
      {"plataforma numérica", R"({"id":"a","nombre":"b","plataformas":{"windows":1}})", "expected a string"},
      {"falta plataformas", R"({"id":"a","nombre":"b"})", "missing field `plataformas`"},
  });

  // A repeated key inside a map is not a duplicate-field error: the later value replaces the
  // earlier, giving "dos.json".
  Resultado<Juego> doble = leer_de_bytes<Juego>(
      R"({"id":"a","nombre":"b","plataformas":{"windows":"uno.json","windows":"dos.json"}})");
  ASSERT_TRUE(doble.has_value()) << doble.error();
  EXPECT_EQ(doble->plataformas, (std::map<std::string, std::string>{{"windows", "dos.json"}}));
}

TEST(Registros, MapaDeRegistrosConservaElUltimoEntero) {
  // The second "x" replaces the whole first entry: its files do not survive.
  Resultado<Tabla> t = leer_de_bytes<Tabla>(
      R"({"entradas":{"x":{"version":"1","ficheros":[["a",1,"f"]]},"y":["3"],"x":{"version":"2"}}})");
  ASSERT_TRUE(t.has_value()) << t.error();
  // y is read from the array form ["3"], which holds only version and leaves ficheros empty.
  EXPECT_EQ(t->entradas, (std::map<std::string, Entrada>{{"x", {"2", {}}}, {"y", {"3", {}}}}));

  // Errors inside nested records come out with the inner record's message.
  comprobar_casos<Tabla>({
      {"entrada sin versión", R"({"entradas":{"x":{}}})", "missing field `version`"},
      {"fichero roto en una entrada", R"({"entradas":{"x":{"version":"1","ficheros":[["a",1]]}}})",
       "invalid length 2, expected struct Fichero"},
      {"clave repetida de la entrada", R"({"entradas":{"x":{"version":"1","version":"1"}}})",
       "duplicate field `version`"},
  });
}

TEST(Registros, VersionPublicadaEnFormaDeLista) {
  const std::string nueve =
      R"("rirozurozaz.version-escritorio/1","selmora","windows",7,"1.7",3,"indice.json",1000,12)";
  // Nine values plus the executable make ten, which is accepted with the last two text fields
  // empty, although the messages for other lengths speak of 12 elements.
  Resultado<VersionPublicada> v = leer_de_bytes<VersionPublicada>("[" + nueve + R"(,"bin/juego.exe"])");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(*v, (VersionPublicada{"rirozurozaz.version-escritorio/1", "selmora", "windows", 7, "1.7", 3,
                                  "indice.json", 1000, 12, "bin/juego.exe", "", ""}));

  // In object form ficheros can be left out and reads as 0; it holds a number, so a list there is
  // a type error.
  Resultado<VersionPublicada> sin_ficheros = leer_de_bytes<VersionPublicada>(
      R"({"formato":"f","juego":"j","plataforma":"p","codigo":2,"minimo":1,"indice":"i","bytes":3,"ejecutable":"e"})");
  ASSERT_TRUE(sin_ficheros.has_value()) << sin_ficheros.error();
  EXPECT_EQ(sin_ficheros->ficheros, 0u);

  comprobar_casos<VersionPublicada>({
      {"nueve valores", "[" + nueve + "]", "invalid length 9, expected struct VersionPublicada with 12 elements"},
      {"doce valores", "[" + nueve + R"(,"e","c","n"])", ""},
      {"trece valores", "[" + nueve + R"(,"e","c","n","x"])", "expected struct VersionPublicada with 12 elements"},
      {"ficheros como lista",
       R"({"formato":"f","juego":"j","plataforma":"p","codigo":2,"minimo":1,"indice":"i","bytes":3,"ficheros":[],"ejecutable":"e"})",
       "invalid type: sequence, expected u64"},
  });
}

TEST(Registros, ReglasDelDocumento) {
  // Only space, tab, CR and LF count as blanks around the value; a form feed, NUL, a no-break
  // space or a comment does not. Anything after the value fails, and a byte order mark is refused
  // with its own message only at the very start.
  const std::string doc = fichero_json("5");
  comprobar_casos<Fichero>({
      {"blancos alrededor", " \t\r\n" + doc + " \t\r\n", ""},
      {"texto detrás", doc + " x", "expected end of input"},
      {"segundo valor detrás", doc + "{}", "expected end of input"},
      {"salto de página detrás", doc + "\f", "parse error"},
      {"NUL detrás", doc + std::string(1, '\0'), "trailing characters"},
      {"NUL y texto detrás", doc + " " + std::string(1, '\0') + "basura", "trailing characters"},
      {"NUL dentro", std::string(R"(["a",)") + '\0' + R"(5,"f"])", "parse error"},
      {"espacio duro detrás", doc + "\xC2\xA0", "parse error"},
      {"marca de orden de bytes", "\xEF\xBB\xBF" + doc, "byte order mark"},
      {"marca tras un blanco", " \xEF\xBB\xBF" + doc, "parse error"},
      {"vacío", "", "parse error"},
      {"solo blancos", " \n", "parse error"},
      {"comentario", "/*x*/" + doc, "parse error"},
      {"coma final", R"({"ruta":"a","bytes":5,"sha256":"f",})", "parse error"},
      {"comillas simples", R"({'ruta':"a","bytes":5,"sha256":"f"})", "parse error"},
  });
  // Our own failures name the place too.
  Resultado<Fichero> r = leer_de_bytes<Fichero>("{\"ruta\":\"a\",\n  \"ruta\":\"b\"}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("duplicate field `ruta` at line 2, column "), std::string::npos) << r.error();
}

TEST(Registros, ProfundidadMaxima) {
  // The record is the first level; an undeclared key's value adds the rest.
  auto con_extra = [](std::size_t niveles) {
    // The extra key holds 126 arrays for the 127-level case, so the record plus the arrays reach
    // exactly the limit; 127 arrays reach 128 and fail, and 100000 fail with the same message.
    return R"({"ruta":"a","bytes":5,"sha256":"f","x":)" + anidado(niveles) + "}";
  };
  comprobar_casos<Fichero>({
      {"127 niveles", con_extra(126), ""},
      {"128 niveles", con_extra(127), "recursion limit exceeded"},
      {"muchos niveles", con_extra(100000), "recursion limit exceeded"},
  });
  comprobar_casos<nlohmann::json>({
      {"libre: 127 niveles", anidado(127), ""},
      {"libre: 128 niveles", anidado(128), "recursion limit exceeded"},
  });
  // 127 nested objects, each "{"a":", around the number 1, sit at the limit; wrapping them in one
  // more object goes over.
  std::string objetos;
  for (int i = 0; i < 127; ++i) objetos += R"({"a":)";
  objetos += "1" + std::string(127, '}');
  EXPECT_TRUE(leer_json_libre(objetos).has_value());
  EXPECT_FALSE(leer_json_libre(R"({"a":)" + objetos + "}").has_value());
}

TEST(Registros, Utf8) {
  auto con_ruta = [](std::string ruta) { return R"({"ruta":")" + ruta + R"(","bytes":5,"sha256":"f"})"; };
  comprobar_casos<Fichero>({
      {"válido", con_ruta("cañón/日本/😀"), ""},
      {"escape de par sustituto", con_ruta(R"(\ud83d\ude00)"), ""},
      {"byte suelto", con_ruta("a\xFF"), "invalid string: ill-formed UTF-8 byte"},
      {"continuación suelta", con_ruta("\x80"), "ill-formed UTF-8"},
      {"forma larga", con_ruta("\xC0\xAF"), "ill-formed UTF-8"},
      {"sustituto codificado", con_ruta("\xED\xA0\x80"), "ill-formed UTF-8"},
      {"secuencia cortada", con_ruta("\xE6\x97"), "ill-formed UTF-8"},
      {"en una clave", "{\"r\xFF\":1," + con_ruta("a").substr(1), "ill-formed UTF-8"},
      {"en un valor saltado", R"({"x":")" "\xFE" R"(",)" + con_ruta("a").substr(1), "ill-formed UTF-8"},
      {"sustituto sin pareja", con_ruta(R"(\ud800)"), "surrogate"},
      {"control sin escapar", con_ruta("a\tb"), "control character"},
  });
  EXPECT_EQ(leer_de_bytes<Fichero>(con_ruta(R"(a\tb\/c\u00e9)"))->ruta, "a\tb/c\xC3\xA9");
}

// Pretty output indents two spaces per level, puts ": " after keys and writes fields in
// declaration order, and it reads back as an equal Instalado.
TEST(Registros, EscrituraBonitaDeUnInstalado) {
  Instalado instalado{7, "v7", {"rirozurozaz.indice/1", "selmora", "windows", 7, "", "bin/juego.exe", 30,
                                {{"bin/juego.exe", 10, sha_de_prueba}, {"datos/a\tb/c.pak", 20, std::string(64, '0')}}}};
  const std::string esperado =
      "{\n"
      "  \"codigo\": 7,\n"
      "  \"carpeta\": \"v7\",\n"
      "  \"indice\": {\n"
      "    \"formato\": \"rirozurozaz.indice/1\",\n"
      "    \"juego\": \"selmora\",\n"
      "    \"plataforma\": \"windows\",\n"
      "    \"codigo\": 7,\n"
      "    \"contenido\": \"\",\n"
      "    \"ejecutable\": \"bin/juego.exe\",\n"
      "    \"bytes\": 30,\n"
      "    \"ficheros\": [\n"
      "      {\n"
      "        \"ruta\": \"bin/juego.exe\",\n"
      "        \"bytes\": 10,\n"
      "        \"sha256\": \"" + sha_de_prueba + "\"\n"
      "      },\n"
      "      {\n"
      "        \"ruta\": \"datos/a\\tb/c.pak\",\n"
      "        \"bytes\": 20,\n"
      "        \"sha256\": \"" + std::string(64, '0') + "\"\n"
      "      }\n"
      "    ]\n"
      "  }\n"
      "}";
  EXPECT_EQ(escribir_bonito(instalado), esperado);
  Resultado<Instalado> leido = leer_de_bytes<Instalado>(esperado);
  ASSERT_TRUE(leido.has_value()) << leido.error();
  EXPECT_EQ(*leido, instalado);

  // An empty list is written as [] on one line, not opened across lines.
  Indice vacio{"f", "j", "p", 1, "", "e", 0, {}};
  EXPECT_NE(escribir_bonito(vacio).find("\n  \"ficheros\": []\n}"), std::string::npos) << escribir_bonito(vacio);
  EXPECT_EQ(escribir_compacto(vacio),
            R"({"formato":"f","juego":"j","plataforma":"p","codigo":1,"contenido":"","ejecutable":"e","bytes":0,"ficheros":[]})");
}

TEST(Registros, EscrituraOrdenYEscapes) {
  // Keys follow the declaration, whatever order they were read in.
  Resultado<Fichero> f = leer_de_bytes<Fichero>(R"({"sha256":"f","bytes":5,"ruta":"a"})");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(escribir_compacto(*f), R"({"ruta":"a","bytes":5,"sha256":"f"})");

  struct Escape {
    std::string texto, escrito;
  };
  const std::vector<Escape> escapes = {
      {"a\tb/c", R"(a\tb/c)"},
      {"\b\f\n\r", R"(\b\f\n\r)"},
      {std::string("\0\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x1b", R"(\u001b)"},
      {"\"\\", R"(\"\\)"},
      {"\x7f", "\x7f"},
      {"é😀", "é😀"},
  };
  for (const Escape& e : escapes) {
    SCOPED_TRACE(e.escrito);
    Fichero fichero{e.texto, 1, "f"};
    const std::string compacto = escribir_compacto(fichero);
    EXPECT_EQ(compacto, R"({"ruta":")" + e.escrito + R"(","bytes":1,"sha256":"f"})");
    // Each escaped form reads back to the original bytes.
    EXPECT_EQ(leer_de_bytes<Fichero>(compacto)->ruta, e.texto);
  }

  // Map keys come out in byte order: uppercase ASCII before lowercase, and the two-byte é after
  // all of them.
  Juego juego{"a", "b", "", "", "", "", {{"windows", "w"}, {"Linux", "l"}, {"\xC3\xA9", "e"}, {"B", "b"}}, {"-x"}};
  EXPECT_EQ(escribir_compacto(juego),
            R"({"id":"a","nombre":"b","lema":"","web":"","noticias":"","mundo":"",)"
            R"("plataformas":{"B":"b","Linux":"l","windows":"w","é":"e"},"argumentos":["-x"]})");
  // Answers embed records as values.
  nlohmann::ordered_json respuesta = {{"juegos", nlohmann::ordered_json::array({a_json(juego)})}};
  EXPECT_EQ(respuesta.dump(), R"({"juegos":[)" + escribir_compacto(juego) + "]}");
  // Bytes that are not UTF-8 cannot be written as JSON text; they never stop the writer.
  EXPECT_EQ(escribir_compacto(Fichero{"a\xFF", 1, "f"}), "{\"ruta\":\"a\xEF\xBF\xBD\",\"bytes\":1,\"sha256\":\"f\"}");
}

TEST(Registros, JsonLibre) {
  // Free JSON keeps the last value of a repeated key, 13 here, yet keeps the document rules: no
  // byte order mark, nothing after the value, valid UTF-8.
  Resultado<nlohmann::json> j = leer_json_libre(R"( {"jugadores":12,"x":[-1,2.5,"t",true,null],"jugadores":13} )");
  ASSERT_TRUE(j.has_value()) << j.error();
  EXPECT_EQ(*j, nlohmann::json::parse(R"({"jugadores":13,"x":[-1,2.5,"t",true,null]})"));
  EXPECT_EQ(leer_json_libre("7")->get<int>(), 7);
  comprobar_casos<nlohmann::json>({
      {"marca de orden de bytes", "\xEF\xBB\xBF{}", "byte order mark"},
      {"texto detrás", "{} x", "expected end of input"},
      {"UTF-8 roto", "\"\xFF\"", "ill-formed UTF-8"},
  });
}

TEST(Registros, VerdadesRealesYOpciones) {
  struct Lectura {
    std::string entrada;
    Respuesta esperada;
  };
  // The first case leaves codigo out and keeps 7, the second sends null and gets nullopt, so
  // absent and null differ; the array form fills fields in declaration order, and "ritmo":2 shows
  // an integer is accepted for a real.
  const std::vector<Lectura> lecturas = {
      {R"({"hecho":true})", {true, 0.0, 7, std::nullopt, std::nullopt}},
      {R"({"hecho":false,"ritmo":2,"codigo":null,"error":"roto"})", {false, 2.0, std::nullopt, "roto", std::nullopt}},
      {R"({"hecho":true,"ritmo":-1.5e3,"codigo":0,"entrada":{"version":"1"}})", {true, -1500.0, 0, std::nullopt, Entrada{"1", {}}}},
      {R"([false,0.25,null,null,null])", {false, 0.25, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Lectura& l : lecturas) {
    SCOPED_TRACE(l.entrada);
    Resultado<Respuesta> r = leer_de_bytes<Respuesta>(l.entrada);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, l.esperada);
  }

  // A boolean accepts only true and false, not a string or 1.
  comprobar_casos<Respuesta>({
      {"verdad como texto", R"({"hecho":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"verdad como número", R"({"hecho":1})", "invalid type: integer `1`, expected a boolean"},
      {"verdad null", R"({"hecho":null})", "invalid type: null, expected a boolean"},
      {"real como texto", R"({"hecho":true,"ritmo":"1"})", "expected f64"},
      {"real null", R"({"hecho":true,"ritmo":null})", "invalid type: null, expected f64"},
      {"opción de otro tipo", R"({"hecho":true,"codigo":"7"})", "expected u64"},
      {"opción negativa", R"({"hecho":true,"codigo":-7})", "invalid value: integer `-7`, expected u64"},
      {"registro opcional roto", R"({"hecho":true,"entrada":{}})", "missing field `version`"},
      {"registro opcional lista", R"({"hecho":true,"entrada":[1]})", "expected a string"},
  });
}

TEST(Registros, EscrituraDeVerdadesRealesYOpciones) {
  struct Escritura {
    Respuesta respuesta;
    std::string compacto;
  };
  // Reals keep at least one fractional digit, as 0.0 and 0.1, large ones take an exponent with
  // sign and two digits, as 1.0e+20 and 2.0e+06, and NaN is written as null; empty optionals are
  // written as null rather than left out.
  const std::vector<Escritura> casos = {
      {{}, R"({"hecho":false,"ritmo":0.0,"codigo":7,"error":null,"entrada":null})"},
      {{true, 1e20, std::nullopt, "ma\"l", Entrada{"2", {}}},
       R"({"hecho":true,"ritmo":1.0e+20,"codigo":null,"error":"ma\"l","entrada":{"version":"2","ficheros":[]}})"},
      {{false, 2e6, 0, "", std::nullopt}, R"({"hecho":false,"ritmo":2.0e+06,"codigo":0,"error":"","entrada":null})"},
      {{false, 0.1, 1, std::nullopt, std::nullopt}, R"({"hecho":false,"ritmo":0.1,"codigo":1,"error":null,"entrada":null})"},
      {{false, std::nan(""), 1, std::nullopt, std::nullopt},
       R"({"hecho":false,"ritmo":null,"codigo":1,"error":null,"entrada":null})"},
  };
  for (const Escritura& c : casos) {
    SCOPED_TRACE(c.compacto);
    EXPECT_EQ(escribir_compacto(c.respuesta), c.compacto);
    // NaN is written as null, which ritmo refuses to read, and NaN never compares equal, so the
    // round trip is skipped for it.
    if (!std::isfinite(c.respuesta.ritmo)) continue;
    // What is written reads back as the same record, in both forms.
    Resultado<Respuesta> leido = leer_de_bytes<Respuesta>(c.compacto);
    ASSERT_TRUE(leido.has_value()) << leido.error();
    EXPECT_EQ(*leido, c.respuesta);
    leido = leer_de_bytes<Respuesta>(escribir_bonito(c.respuesta));
    ASSERT_TRUE(leido.has_value()) << leido.error();
    EXPECT_EQ(*leido, c.respuesta);
  }
}

}  // namespace
}  // namespace tovira
