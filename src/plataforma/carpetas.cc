#include "plataforma/carpetas.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "comun/fichero.h"
#include "comun/texto.h"
#include "plataforma/entorno.h"

namespace tovira::plataforma {

namespace {

namespace fs = std::filesystem;

// A settings file of a few lines; anything larger is not one.
constexpr std::uint64_t tope_de_user_dirs = 1 << 20;

Resultado<fs::path> carpeta_personal() {
  const std::string prefijo = "no se encuentra la carpeta personal: la variable de entorno HOME ";
  const auto bruto = leer_variable_en_bruto("HOME");
  if (!bruto || bruto->empty()) return fallo(prefijo + "no está definida");
  if (!es_utf8_valido(*bruto)) return fallo(prefijo + "no es texto Unicode válido");
  fs::path home(*bruto);
  if (!home.is_absolute()) return fallo(prefijo + "no es una ruta absoluta («" + *bruto + "»)");
  return home;
}

// An XDG base folder variable counts only when it holds an absolute path;
// a relative one is to be ignored.
std::optional<fs::path> carpeta_xdg(std::string_view variable) {
  const auto valor = leer_variable(variable);
  if (!valor || valor->empty()) return std::nullopt;
  fs::path carpeta(*valor);
  if (!carpeta.is_absolute()) return std::nullopt;
  return carpeta;
}

void saltar_blancos(std::string_view& texto) {
  while (!texto.empty() && (texto.front() == ' ' || texto.front() == '\t')) texto.remove_prefix(1);
}

// The value of one line `NOMBRE="…"` of user-dirs.dirs. The file is shell
// syntax meant to be sourced; without a shell we resolve only its two
// documented forms, "$HOME/…" and "/…", with the escapes of a double-quoted
// shell string. Any other line, or a value that would need the shell to
// expand something else, gives nothing.
std::optional<fs::path> valor_de_linea(std::string_view linea, std::string_view nombre,
                                       const Resultado<fs::path>& home) {
  saltar_blancos(linea);
  if (!linea.starts_with(nombre)) return std::nullopt;
  linea.remove_prefix(nombre.size());
  saltar_blancos(linea);
  if (linea.empty() || linea.front() != '=') return std::nullopt;
  linea.remove_prefix(1);
  saltar_blancos(linea);
  if (linea.empty() || linea.front() != '"') return std::nullopt;
  linea.remove_prefix(1);

  bool relativa_a_home = false;
  if (linea.starts_with("$HOME")) {
    const std::string_view resto = linea.substr(5);
    if (!resto.empty() && resto.front() != '/' && resto.front() != '"') return std::nullopt;
    relativa_a_home = true;
    linea = resto;
  } else if (!linea.starts_with("/")) {
    return std::nullopt;
  }

  std::string valor;
  bool cerrada = false;
  for (std::size_t i = 0; i < linea.size(); ++i) {
    const char c = linea[i];
    if (c == '"') {
      cerrada = true;
      break;
    }
    if (c == '$' || c == '`') return std::nullopt;
    if (c == '\\' && i + 1 < linea.size()) {
      const char siguiente = linea[i + 1];
      if (siguiente == '$' || siguiente == '`' || siguiente == '"' || siguiente == '\\') {
        valor.push_back(siguiente);
        ++i;
        continue;
      }
    }
    valor.push_back(c);
  }
  if (!cerrada || !es_utf8_valido(valor)) return std::nullopt;
  while (valor.size() > 1 && valor.back() == '/') valor.pop_back();

  if (!relativa_a_home) return fs::path(valor);
  if (!home) return std::nullopt;
  std::string_view bajo_home = valor;
  while (bajo_home.starts_with("/")) bajo_home.remove_prefix(1);
  if (bajo_home.empty()) return *home;
  return *home / fs::path(bajo_home);
}

std::optional<fs::path> documentos_de_user_dirs(const Resultado<fs::path>& home) {
  fs::path configuracion;
  if (auto xdg = carpeta_xdg("XDG_CONFIG_HOME")) {
    configuracion = std::move(*xdg);
  } else if (home) {
    configuracion = *home / ".config";
  } else {
    return std::nullopt;
  }
  // Only a regular file of a sane size: anything else there (a FIFO, a
  // device) would block the caller or never end.
  const auto leido = leer_fichero_regular(configuracion / "user-dirs.dirs", tope_de_user_dirs);
  if (!leido) return std::nullopt;
  const std::string& texto = *leido;

  std::optional<fs::path> encontrada;
  std::string_view resto = texto;
  while (!resto.empty()) {
    const auto fin = resto.find('\n');
    const std::string_view linea = resto.substr(0, fin);
    resto.remove_prefix(fin == std::string_view::npos ? resto.size() : fin + 1);
    if (auto valor = valor_de_linea(linea, "XDG_DOCUMENTS_DIR", home)) encontrada = std::move(valor);
  }
  return encontrada;
}

}  // namespace

Resultado<fs::path> carpeta_datos_locales() {
  if (auto xdg = carpeta_xdg("XDG_DATA_HOME")) return std::move(*xdg);
  const fs::path home = TOVIRA_INTENTAR(carpeta_personal());
  return home / ".local" / "share";
}

Resultado<fs::path> carpeta_documentos_usuario() {
  auto home = carpeta_personal();
  if (auto documentos = documentos_de_user_dirs(home)) return std::move(*documentos);
  if (!home) return home;
  return *home / "Documents";
}

}  // namespace tovira::plataforma
