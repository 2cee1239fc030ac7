#include "instalar/instalado.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "comun/fichero.h"
#include "comun/texto.h"
#include "documentos/id_de_juego.h"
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

}  // namespace

std::optional<Instalado> leer_instalado(const std::filesystem::path& raiz, std::string_view id) {
  const std::filesystem::path carpeta_juego = raiz / std::string(id);
  auto texto = leer_fichero_regular(carpeta_juego / fichero_instalado, tope_del_registro);
  if (!texto || !es_utf8_valido(*texto)) return std::nullopt;
  auto registro = leer_de_bytes<Instalado>(*texto);
  if (!registro) return std::nullopt;
  if (!ruta_relativa_segura(registro->carpeta)) return std::nullopt;
  if (!validar_indice(registro->indice)) return std::nullopt;
  // The executable's "/" separators are left for the file system to read.
  const auto ejecutable = ruta_local(carpeta_juego, registro->carpeta) / registro->indice.ejecutable;
  std::error_code error;
  if (!std::filesystem::is_regular_file(ejecutable, error)) return std::nullopt;
  return std::move(*registro);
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
  const Apertura carpeta_raiz = abrir_carpeta(raiz, raiz_si_falta);
  if (!carpeta_raiz) return CerrojoDeJuego();
  const std::string nombre = "." + std::string(id) + ".cerrojo";
  Apertura cerrojo = tomar_cerrojo_en(carpeta_raiz.get(), nombre.c_str());
  if (cerrojo) return CerrojoDeJuego(std::move(cerrojo).tomar());
  if (cerrojo.error() != EWOULDBLOCK) return CerrojoDeJuego();
  // Who holds it, where the system says: another copy of the launcher (a
  // console run, another account's window) rather than this one.
  const Descriptor visto(::openat(carpeta_raiz.get(), nombre.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fallo(plataforma::texto_ocupado(visto.get()));
}

}  // namespace tovira
