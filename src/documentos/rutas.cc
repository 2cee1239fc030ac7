#include "documentos/rutas.h"
#include "comun/texto.h"

namespace tovira {

namespace {

// Calls `cada` with every piece of `ruta` split at "/", empty pieces included
// (a trailing "/" gives a final empty piece).
template <class F>
void por_componente(std::string_view ruta, F&& cada) {
  while (true) {
    const auto barra = ruta.find('/');
    if (barra == std::string_view::npos) {
      cada(ruta);
      return;
    }
    cada(ruta.substr(0, barra));
    ruta.remove_prefix(barra + 1);
  }
}

// True for the name of the folder where the install engine keeps its partial
// downloads, in any case and with trailing dots or spaces (which some file
// systems drop or fold), so that no game file can meet that folder.
bool es_nombre_reservado(std::string_view pieza) {
  while (!pieza.empty() && (pieza.back() == '.' || pieza.back() == ' ')) pieza.remove_suffix(1);
  return igual_sin_mayusculas(pieza, nombre_reservado_de_parciales);
}

}  // namespace

bool ruta_relativa_segura(std::string_view ruta) {
  if (ruta.empty() || ruta.front() == '/') return false;
  // "\" and ":" are separators, drive letters and stream names on Windows; a
  // published build must install there too. A NUL byte would cut the path
  // short where the operating system reads it ("..\0x" would name "..").
  if (ruta.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  bool segura = true;
  bool primera = true;
  por_componente(ruta, [&](std::string_view pieza) {
    if (pieza.empty() || pieza == "." || pieza == "..") segura = false;
    if (primera && es_nombre_reservado(pieza)) segura = false;
    primera = false;
  });
  return segura;
}

bool empieza_por_nombre_reservado(std::string_view ruta) { return es_nombre_reservado(ruta.substr(0, ruta.find('/'))); }

std::string por_que_no_vale(std::string_view ruta) {
  if (!empieza_por_nombre_reservado(ruta)) return {};
  return " (el nombre " + std::string(nombre_reservado_de_parciales) + " está reservado)";
}

std::filesystem::path ruta_local(const std::filesystem::path& base, std::string_view ruta) {
  std::filesystem::path resultado = base;
  por_componente(ruta, [&](std::string_view pieza) { resultado /= std::filesystem::path(pieza); });
  return resultado;
}

Lugar lugar_bajo(int carpeta, std::string_view ruta, SiFalta si_falta, SiEnlace si_enlace) {
  const std::filesystem::path local = ruta_local({}, ruta);
  return Lugar{abrir_debajo(carpeta, local.parent_path(), si_falta, si_enlace), local.filename().string()};
}

RutaPartida partir_ruta(std::string_view ruta) {
  const std::size_t barra = ruta.rfind('/');
  if (barra == std::string_view::npos) return {std::string_view(), std::string(ruta)};
  return {ruta.substr(0, barra), std::string(ruta.substr(barra + 1))};
}

std::string ruta_publicada(std::string_view ruta) {
  std::string publicada = "/";
  publicada.append(carpeta_publicada).append("/").append(ruta);
  return publicada;
}

std::string ruta_de_objeto(std::string_view sha256) {
  std::string ruta = "objetos/";
  ruta.append(sha256.substr(0, 2)).append("/").append(sha256);
  return ruta;
}

}  // namespace tovira
