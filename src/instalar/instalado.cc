#include "instalar/instalado.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "indice/rutas.h"
#include "indice/validar_indice.h"
#include "plataforma/carpetas.h"
#include "plataforma/entorno.h"

namespace tovira {

Resultado<std::filesystem::path> raiz_de_juegos() {
  if (auto raiz = plataforma::leer_variable("TOVIRA_RAIZ")) return std::filesystem::path(*raiz);
  auto datos = plataforma::carpeta_datos_locales();
  if (!datos) return fallo(std::move(datos).error());
  return *datos / "Tovira Games" / "Juegos";
}

Resultado<std::string> leer_fichero_entero(const std::filesystem::path& ruta) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fallo(std::generic_category().message(errno));
  std::string contenido;
  char trozo[65536];
  while (true) {
    const ssize_t leidos = ::read(fd, trozo, sizeof trozo);
    if (leidos < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fallo(std::generic_category().message(error));
    }
    if (leidos == 0) break;
    contenido.append(trozo, static_cast<std::size_t>(leidos));
  }
  ::close(fd);
  return contenido;
}

std::optional<Instalado> leer_instalado(const std::filesystem::path& raiz, std::string_view id) {
  const std::filesystem::path carpeta_juego = raiz / std::string(id);
  auto texto = leer_fichero_entero(carpeta_juego / "instalado.json");
  if (!texto || !plataforma::es_utf8_valido(*texto)) return std::nullopt;
  auto registro = leer_de_texto<Instalado>(*texto);
  if (!registro) return std::nullopt;
  if (!ruta_relativa_segura(registro->carpeta)) return std::nullopt;
  if (!validar_indice(registro->indice)) return std::nullopt;
  // The executable's "/" separators are left for the file system to read.
  const auto ejecutable = ruta_local(carpeta_juego, registro->carpeta) / registro->indice.ejecutable;
  std::error_code error;
  if (!std::filesystem::is_regular_file(ejecutable, error)) return std::nullopt;
  return std::move(*registro);
}

}  // namespace tovira
