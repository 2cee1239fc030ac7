#include "instalar/instalado.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "comun/fichero.h"
#include "comun/fichero/escritura.h"
#include "comun/texto.h"
#include "documentos/id_de_juego.h"
#include "documentos/json_escritor.h"
#include "documentos/rutas.h"
#include "documentos/validar_indice.h"
#include "plataforma/carpetas.h"
#include "plataforma/entorno.h"
#include "plataforma/procesos.h"

namespace tovira {

Resultado<std::filesystem::path> raiz_de_juegos() {
  if (auto raiz = plataforma::leer_variable("TOVIRA_RAIZ")) return std::filesystem::path(*raiz);
  const std::filesystem::path datos = TOVIRA_INTENTAR(plataforma::carpeta_datos_locales());
  return datos / "Tovira Games" / "Juegos";
}

namespace {

// No record of an index the launcher accepts comes near this size.
constexpr std::uint64_t tope_del_registro = std::uint64_t{2} << 30;

// The executable named by a record, as an existing regular file.
bool ejecutable_presente(const std::filesystem::path& carpeta_juego, const std::string& carpeta,
                         const std::string& ejecutable) {
  // The executable's "/" separators are left for the file system to read.
  std::error_code error;
  return std::filesystem::is_regular_file(ruta_local(carpeta_juego, carpeta) / ejecutable, error);
}

// Reads the head of an installed record as the launcher writes it
// ({"codigo", "carpeta", "indice": {"formato", "juego", "plataforma",
// "codigo", "contenido"?, "ejecutable", "bytes", "ficheros"}}) and stops at
// the list of files once every member before it has come. Anything else
// stops it as well: `estado` says how it ended.
class CabezaDeRegistro : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Estado { leyendo, completa, mala, otro_orden };
  Estado estado = Estado::leyendo;
  ResumenInstalado resumen;
  std::string formato;

  bool null() override { return escalar_saltado() || mal(); }
  bool boolean(bool) override { return escalar_saltado() || mal(); }
  bool number_integer(number_integer_t) override { return escalar_saltado() || mal(); }
  bool number_float(number_float_t, const string_t&) override { return escalar_saltado() || mal(); }
  bool binary(binary_t&) override { return escalar_saltado() || mal(); }
  bool start_array(std::size_t) override { return entrar_saltado() || mal(); }
  bool end_array() override { return salir_saltado() || mal(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return mal(); }

  bool number_unsigned(number_unsigned_t n) override {
    if (escalar_saltado()) return true;
    if (clave_ == "codigo" && nivel_ == 1) return tomar(bit_codigo, [&] { resumen.codigo = n; });
    if (clave_ == "codigo" && nivel_ == 2) return tomar(bit_codigo_indice, [] {});
    if (clave_ == "bytes" && nivel_ == 2) return tomar(bit_bytes, [] {});
    return mal();
  }
  bool string(string_t& texto) override {
    if (escalar_saltado()) return true;
    if (nivel_ == 1 && clave_ == "carpeta") return tomar(bit_carpeta, [&] { resumen.carpeta = std::move(texto); });
    if (nivel_ != 2) return mal();
    if (clave_ == "formato") return tomar(bit_formato, [&] { formato = std::move(texto); });
    if (clave_ == "juego") return tomar(bit_juego, [] {});
    if (clave_ == "plataforma") return tomar(bit_plataforma, [] {});
    if (clave_ == "contenido") return tomar(bit_contenido, [&] { resumen.contenido = std::move(texto); });
    if (clave_ == "ejecutable") return tomar(bit_ejecutable, [&] { resumen.ejecutable = std::move(texto); });
    return mal();
  }
  bool start_object(std::size_t) override {
    if (entrar_saltado()) return true;
    if (nivel_ == 0) return ++nivel_, true;
    if (nivel_ == 1 && clave_ == "indice") {
      if (!(vistos_ & bit_codigo) || !(vistos_ & bit_carpeta)) return otro_orden();
      return tomar(bit_indice, [&] { ++nivel_; });
    }
    return mal();
  }
  bool end_object() override {
    if (salir_saltado()) return true;
    // A head that ends before the list of files is not an index's.
    return mal();
  }
  bool key(string_t& clave) override {
    if (saltando_) return true;
    clave_ = std::move(clave);
    if (nivel_ == 2 && clave_ == "ficheros") {
      constexpr unsigned todos = bit_codigo | bit_carpeta | bit_indice | bit_formato | bit_juego | bit_plataforma |
                                 bit_codigo_indice | bit_ejecutable | bit_bytes;
      if ((vistos_ & todos) != todos) return otro_orden();
      estado = Estado::completa;
      return false;
    }
    // Members the record does not know are read past, as the whole record's
    // reader does.
    static constexpr std::string_view del_registro[] = {"codigo", "carpeta", "indice"};
    static constexpr std::string_view del_indice[] = {"formato", "juego",      "plataforma", "codigo",
                                                      "contenido", "ejecutable", "bytes"};
    const auto conocida = [&](const auto& claves) {
      return std::find(std::begin(claves), std::end(claves), clave_) != std::end(claves);
    };
    saltando_ = !(nivel_ == 1 ? conocida(del_registro) : conocida(del_indice));
    return true;
  }

 private:
  static constexpr unsigned bit_codigo = 1, bit_carpeta = 2, bit_indice = 4, bit_formato = 8, bit_juego = 16,
                            bit_plataforma = 32, bit_codigo_indice = 64, bit_contenido = 128, bit_ejecutable = 256,
                            bit_bytes = 512;

  bool mal() {
    estado = Estado::mala;
    return false;
  }
  bool otro_orden() {
    estado = Estado::otro_orden;
    return false;
  }
  // A member seen once; a repeated one makes the record bad.
  template <class F>
  bool tomar(unsigned bit, F&& guardar) {
    if (vistos_ & bit) return mal();
    vistos_ |= bit;
    guardar();
    return true;
  }

  // The value of an unknown member: taken whole, however deep.
  bool escalar_saltado() {
    if (!saltando_) return false;
    if (hondura_salto_ == 0) saltando_ = false;
    return true;
  }
  bool entrar_saltado() {
    if (!saltando_) return false;
    ++hondura_salto_;
    return true;
  }
  bool salir_saltado() {
    if (!saltando_) return false;
    if (--hondura_salto_ == 0) saltando_ = false;
    return true;
  }

  int nivel_ = 0;
  std::string clave_;
  unsigned vistos_ = 0;
  bool saltando_ = false;
  int hondura_salto_ = 0;
};

struct CerrarFichero {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<Instalado> leer_instalado(const std::filesystem::path& raiz, std::string_view id) {
  const std::filesystem::path carpeta_juego = raiz / std::string(id);
  auto texto = leer_fichero_regular(carpeta_juego / fichero_instalado, tope_del_registro);
  if (!texto || !es_utf8_valido(*texto)) return std::nullopt;
  auto registro = leer_de_bytes<Instalado>(*texto);
  if (!registro) return std::nullopt;
  if (!ruta_relativa_segura(registro->carpeta)) return std::nullopt;
  if (!validar_indice(registro->indice)) return std::nullopt;
  if (!ejecutable_presente(carpeta_juego, registro->carpeta, registro->indice.ejecutable)) return std::nullopt;
  return std::move(*registro);
}

void escribir_instalado(const Instalado& registro, const std::function<void(std::string_view)>& salida) {
  // The head is the record without its files; the list, the last member of
  // the index as the index is the record's last, closes it. Each entry is
  // a file's own stored form set in at the list's depth: no text of the form
  // holds a line feed but those between its lines.
  Instalado cabeza{.codigo = registro.codigo, .carpeta = registro.carpeta};
  const Indice& indice = registro.indice;
  cabeza.indice = Indice{.formato = indice.formato,
                         .juego = indice.juego,
                         .plataforma = indice.plataforma,
                         .codigo = indice.codigo,
                         .contenido = indice.contenido,
                         .ejecutable = indice.ejecutable,
                         .bytes = indice.bytes};
  const std::string sin_ficheros = escribir_bonito(cabeza);
  constexpr std::string_view lista_vacia = "[]\n  }\n}";
  if (indice.ficheros.empty() || !sin_ficheros.ends_with(lista_vacia)) {
    // A form whose files do not close it is written whole.
    salida(indice.ficheros.empty() ? sin_ficheros : escribir_bonito(registro));
    return;
  }
  salida(std::string_view(sin_ficheros).substr(0, sin_ficheros.size() - lista_vacia.size()));
  constexpr std::string_view sangria = "\n      ";
  std::string entrada;
  bool primera = true;
  for (const Fichero& f : indice.ficheros) {
    const std::string propia = escribir_bonito(f);
    entrada.clear();
    entrada.push_back(primera ? '[' : ',');
    entrada.append(sangria);
    for (const char c : propia) {
      if (c == '\n') {
        entrada.append(sangria);
      } else {
        entrada.push_back(c);
      }
    }
    salida(entrada);
    primera = false;
  }
  salida("\n    ]\n  }\n}");
}

Resultado<void> guardar_instalado(int juego, const std::filesystem::path& ruta, const Instalado& registro) {
  const FalloDeDisco f = reemplazar_por_partes_en(juego, fichero_instalado, [&](EscrituraPorPartes& salida) {
    escribir_instalado(registro, [&](std::string_view pieza) { salida.anadir(pieza); });
  });
  if (!f) return {};
  if (f.paso == FalloDeDisco::Paso::renombrar) {
    return fallo(texto_de_fallo("guardar", fichero_instalado, f));
  }
  return fallo(texto_de_fallo_bajo("escribir", ruta, f));
}

ResumenInstalado resumen_de(const Instalado& instalado) {
  return ResumenInstalado{.codigo = instalado.codigo,
                          .carpeta = instalado.carpeta,
                          .contenido = instalado.indice.contenido,
                          .ejecutable = instalado.indice.ejecutable};
}

std::optional<ResumenInstalado> leer_resumen_instalado(const std::filesystem::path& raiz, std::string_view id) {
  const std::filesystem::path carpeta_juego = raiz / std::string(id);
  const std::filesystem::path ruta = carpeta_juego / fichero_instalado;
  // Opened as `leer_fichero_regular` opens it: a final link followed, never
  // waiting on what is not a regular file.
  Apertura abierta = abrir_en({AT_FDCWD, ruta.c_str()}, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!abierta || !largo_de_regular(abierta.get())) return std::nullopt;
  Descriptor fd = std::move(abierta).tomar();
  const std::unique_ptr<std::FILE, CerrarFichero> fichero(::fdopen(fd.get(), "r"));
  if (!fichero) return std::nullopt;
  (void)fd.soltar();  // the stream closes it now
  // The reader skips a byte-order mark, which no record of ours carries.
  const int primero = std::fgetc(fichero.get());
  if (primero == 0xEF) return std::nullopt;
  if (primero != EOF) std::ungetc(primero, fichero.get());

  CabezaDeRegistro cabeza;
  (void)nlohmann::json::sax_parse(fichero.get(), &cabeza, nlohmann::json::input_format_t::json, /*strict=*/true);
  std::optional<ResumenInstalado> resumen;
  if (cabeza.estado == CabezaDeRegistro::Estado::otro_orden) {
    if (const auto entero = leer_instalado(raiz, id)) resumen = resumen_de(*entero);
    return resumen;
  }
  if (cabeza.estado != CabezaDeRegistro::Estado::completa) return std::nullopt;
  if (cabeza.formato != formato_indice || !ruta_relativa_segura(cabeza.resumen.carpeta) ||
      !ruta_relativa_segura(cabeza.resumen.ejecutable) ||
      !ejecutable_presente(carpeta_juego, cabeza.resumen.carpeta, cabeza.resumen.ejecutable)) {
    return std::nullopt;
  }
  return std::move(cabeza.resumen);
}

std::string texto_no_hay_juego(std::string_view id) { return "no hay ningún juego «" + std::string(id) + "»"; }

std::string texto_no_instalado() { return "el juego no está instalado"; }

std::string texto_cancelado() { return "cancelado"; }

std::string texto_juego_abierto(std::string_view verbo, std::string_view que, std::string_view causa) {
  return texto_no_se_puede(verbo, que, causa) + " (¿está el juego abierto?)";
}

std::string texto_ya_instalando() { return plataforma::texto_ocupado(); }

Resultado<CerrojoDeJuego> tomar_juego(const std::filesystem::path& raiz, std::string_view id, SiFalta raiz_si_falta) {
  if (!id_de_juego_valido(id)) return fallo(texto_no_hay_juego(id));
  // Where the lock file cannot be had (a games root that cannot be made or
  // written, a read-only disk), no launcher can hold the game there: the
  // command goes on unheld and meets the same refusal in its own step.
  const std::string nombre = "." + std::string(id) + ".cerrojo";
  return CerrojoDeJuego(TOVIRA_INTENTAR(plataforma::tomar_cerrojo_compartido(raiz, nombre.c_str(), raiz_si_falta)));
}

}  // namespace tovira
