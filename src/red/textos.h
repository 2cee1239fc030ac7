// The texts of a fetch that failed, shared by every module that fetches: the
// document fetch, the download engine, the add-on files and the updater. Each
// gives the text exactly as the player reads it.
#pragma once

#include <string>
#include <string_view>

#include "url/url.h"

namespace tovira {

// The path as the address writes it, without query or fragment; "/" when
// it is empty.
std::string ruta_de(const url::Url& direccion);

// "sin conexión: {causa}", the client's description of why no answer came.
std::string texto_sin_conexion(std::string_view causa);
// "sin conexión con {anfitrión}: {causa}", with the address's host as
// written ("" when it has none).
std::string texto_sin_conexion_con(const url::Url& direccion, std::string_view causa);

// "el servidor contesta {código}", the status as a plain number.
std::string texto_el_servidor_contesta(long codigo);
// "{ruta} contesta {código}".
std::string texto_contesta(const url::Url& direccion, long codigo);

// "{ruta} no es lo esperado: {causa}".
std::string texto_no_es_lo_esperado(const url::Url& direccion, std::string_view causa);

// "la descarga se ha cortado: {causa}".
std::string texto_descarga_cortada(std::string_view causa);
// "{ruta} ha llegado dañado", with the file's own path (not the address's).
std::string texto_ha_llegado_danado(std::string_view ruta);

// "no se ha podido bajar {ruta} ({causa})": a file whose attempts all failed,
// with the last one's reason.
std::string texto_no_se_ha_podido_bajar(std::string_view ruta, std::string_view causa);

}  // namespace tovira
