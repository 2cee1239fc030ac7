#include "url/url.h"

#include <exception>

#include "url/detalle/codificacion.h"
#include "url/detalle/reglas.h"

namespace tovira::url {

namespace {

// Tab and newline never reach a component, as in the parser.
std::string sin_tabuladores(std::string_view texto) {
  std::string limpio;
  for (char c : texto) {
    if (c != '\t' && c != '\n' && c != '\r') limpio += c;
  }
  return detalle::utf8_saneado(limpio);
}

Resultado<Url> envolver(auto&& analizar) {
  try {
    return analizar();
  } catch (const std::exception& e) {
    // Only allocation can throw here; no exception leaves the module.
    return fallo(std::string("URL parse failure: ") + e.what());
  }
}

}  // namespace

Url::Url(detalle::RegistroUrl registro) : registro_(std::move(registro)) { serializar(); }

void Url::serializar() { texto_ = detalle::serializar_registro(registro_); }

Resultado<Url> Url::analizar(std::string_view texto) {
  return envolver([&]() -> Resultado<Url> {
    detalle::RegistroUrl registro = TOVIRA_INTENTAR(detalle::analizar_registro(texto, nullptr));
    return Url(std::move(registro));
  });
}

Resultado<Url> Url::analizar(std::string_view referencia, const Url& base) {
  return envolver([&]() -> Resultado<Url> {
    detalle::RegistroUrl registro = TOVIRA_INTENTAR(detalle::analizar_registro(referencia, &base.registro_));
    return Url(std::move(registro));
  });
}

Resultado<Url> Url::unir(std::string_view referencia) const { return analizar(referencia, *this); }

std::string Url::esquema() const { return registro_.esquema; }
std::string Url::usuario() const { return registro_.usuario; }
std::string Url::clave() const { return registro_.clave; }
std::string Url::anfitrion() const { return registro_.anfitrion.value_or(""); }
std::optional<std::uint16_t> Url::puerto() const { return registro_.puerto; }
std::string Url::ruta() const { return detalle::serializar_ruta(registro_); }
std::optional<std::string> Url::consulta() const { return registro_.consulta; }
std::optional<std::string> Url::fragmento() const { return registro_.fragmento; }
bool Url::ruta_opaca() const { return registro_.opaca; }

std::string Url::origen() const {
  const std::string& e = registro_.esquema;
  if (e == "blob") {
    // The origin of the URL its path holds, when that is an http(s) URL.
    auto dentro = analizar(detalle::serializar_ruta(registro_));
    if (dentro && (dentro->esquema() == "http" || dentro->esquema() == "https")) return dentro->origen();
    return "null";
  }
  if (e == "ftp" || e == "http" || e == "https" || e == "ws" || e == "wss") {
    std::string salida = e + "://" + registro_.anfitrion.value_or("");
    if (registro_.puerto) salida += ":" + std::to_string(*registro_.puerto);
    return salida;
  }
  return "null";
}

void Url::poner_consulta(std::optional<std::string_view> consulta) {
  if (!consulta) {
    registro_.consulta.reset();
  } else {
    std::string_view valor = *consulta;
    if (valor.starts_with('?')) valor.remove_prefix(1);
    registro_.consulta = detalle::codificado(
        sin_tabuladores(valor), registro_.especial() ? detalle::Conjunto::consulta_especial : detalle::Conjunto::consulta);
  }
  serializar();
}

void Url::poner_fragmento(std::optional<std::string_view> fragmento) {
  if (!fragmento) {
    registro_.fragmento.reset();
  } else {
    std::string_view valor = *fragmento;
    if (valor.starts_with('#')) valor.remove_prefix(1);
    registro_.fragmento = detalle::codificado(sin_tabuladores(valor), detalle::Conjunto::fragmento);
  }
  serializar();
}

void Url::quitar_credenciales() {
  registro_.usuario.clear();
  registro_.clave.clear();
  serializar();
}

void Url::anadir_segmento(std::string_view segmento) {
  if (registro_.opaca) return;
  std::string codificado;
  for (char c : detalle::utf8_saneado(segmento)) {
    if (c == '/' || (c == '\\' && registro_.especial())) {
      codificado += c == '/' ? "%2F" : "%5C";
    } else {
      detalle::codificar(std::string_view(&c, 1), detalle::Conjunto::ruta, codificado);
    }
  }
  // Every spelling of "." and ".." is folded by the parser: such a segment
  // cannot be written, and appending it would move up the path instead.
  if (detalle::es_un_punto(codificado) || detalle::son_dos_puntos(codificado)) return;
  auto& segmentos = registro_.segmentos;
  if (segmentos.size() > 1 && segmentos.back().empty()) segmentos.pop_back();
  // A path that is exactly "/" is one empty segment, which the new one replaces.
  if (segmentos.size() == 1 && segmentos[0].empty()) segmentos.clear();
  // "C|" first in a file path would read back as the drive "C:".
  if (registro_.esquema == "file" && segmentos.empty() && detalle::es_letra_de_unidad(codificado) &&
      codificado[1] == '|') {
    codificado.replace(1, 1, "%7C");
  }
  segmentos.push_back(std::move(codificado));
  serializar();
}

void Url::anadir_par_consulta(std::string_view nombre, std::string_view valor) {
  // The component set, and "'" in special URLs, whose queries encode it.
  auto codificar = [especial = registro_.especial()](std::string_view texto, std::string& salida) {
    for (char c : detalle::utf8_saneado(texto)) {
      if (especial && c == '\'') {
        salida += "%27";
      } else {
        detalle::codificar(std::string_view(&c, 1), detalle::Conjunto::componente, salida);
      }
    }
  };
  std::string consulta = registro_.consulta.value_or("");
  if (!consulta.empty()) consulta += '&';
  codificar(nombre, consulta);
  consulta += '=';
  codificar(valor, consulta);
  registro_.consulta = std::move(consulta);
  serializar();
}

}  // namespace tovira::url
