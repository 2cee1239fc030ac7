#include "addons/detalle/texto.h"
#include "addons/poner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "addons/borrar.h"
#include "addons/catalogo_addons.h"
#include "addons/registro.h"
#include "comun/fichero.h"
#include "indice/fichero_local.h"
#include "indice/rutas.h"
#include "instalar/colocar.h"

namespace tovira {

namespace fs = std::filesystem;

namespace {

constexpr int intentos = 3;

// How one attempt at a file ended.
enum class Fin { recibido, reintentar, abandonar };

struct Intento {
  Fin fin = Fin::reintentar;
  std::string cuerpo;  // Fin::recibido: the checked body
  std::string texto;   // otherwise: why
};

// The body's length as its head states it; nothing when it does not.
std::optional<std::uint64_t> largo_declarado(const PeticionHttp& peticion) {
  curl_off_t largo = -1;
  if (curl_easy_getinfo(peticion.manejador(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &largo) != CURLE_OK || largo < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(largo);
}

bool estado_bueno(long estado) { return estado >= 200 && estado <= 299; }

Intento intentar(const Cliente& cliente, const url::Url& direccion, const Fichero& f) {
  auto preparada = PeticionHttp::preparar(cliente, direccion);
  if (!preparada) return {Fin::reintentar, {}, detalle::juntar({"sin conexión: ", preparada.error()})};
  PeticionHttp peticion = std::move(*preparada);

  std::string cuerpo;
  bool grande = false;
  bool de_mas = false;
  bool mirado = false;
  peticion.al_recibir([&](std::string_view trozo) {
    if (!estado_bueno(peticion.estado())) return Seguir::no;
    if (!mirado) {
      mirado = true;
      const auto largo = largo_declarado(peticion);
      if (largo && *largo > maximo_fichero_addon) {
        grande = true;
        return Seguir::no;
      }
    }
    // A body longer than the listed size can only be damaged; keeping no more
    // than that size bounds the memory an answer without a length can take.
    if (trozo.size() > f.bytes - cuerpo.size()) {
      de_mas = true;
      return Seguir::no;
    }
    cuerpo.append(trozo);
    return Seguir::si;
  });
  const auto fallo_envio = peticion.enviar();
  if (fallo_envio && fallo_envio->etapa == Etapa::sin_respuesta) {
    return {Fin::reintentar, {}, detalle::juntar({"sin conexión: ", fallo_envio->descripcion})};
  }
  if (!estado_bueno(peticion.estado())) {
    return {Fin::reintentar, {}, detalle::juntar({"el servidor contesta ", std::to_string(peticion.estado())})};
  }
  if (const auto largo = largo_declarado(peticion); grande || (largo && *largo > maximo_fichero_addon)) {
    return {Fin::abandonar, {}, detalle::juntar({f.ruta, " es demasiado grande"})};
  }
  if (fallo_envio && fallo_envio->etapa == Etapa::cuerpo) {
    return {Fin::reintentar, {}, detalle::juntar({"la descarga se ha cortado: ", fallo_envio->descripcion})};
  }
  const std::string danado = detalle::juntar({f.ruta, " ha llegado dañado"});
  if (de_mas || cuerpo.size() != f.bytes) return {Fin::reintentar, {}, danado};
  Sha256 sha;
  sha.anadir(cuerpo);
  if (a_hex(sha.terminar()) != f.sha256) return {Fin::reintentar, {}, danado};
  return {Fin::recibido, std::move(cuerpo), {}};
}

// The checked body of `f`, in up to three attempts.
Resultado<std::string> bajar_fichero(const Cliente& cliente, const url::Url& direccion, const Fichero& f,
                                     const OpcionesAddon& opciones) {
  std::string ultimo;
  for (int intento = 0; intento < intentos; ++intento) {
    if (intento > 0) std::this_thread::sleep_for(opciones.espera * intento);
    Intento r = intentar(cliente, direccion, f);
    if (r.fin == Fin::recibido) return std::move(r.cuerpo);
    if (r.fin == Fin::abandonar) return fallo(std::move(r.texto));
    ultimo = std::move(r.texto);
  }
  return fallo(detalle::juntar({"no se ha podido bajar ", f.ruta, " (", ultimo, ")"}));
}

Resultado<void> crear_padre(const fs::path& fichero) {
  std::error_code error;
  const fs::path padre = fichero.parent_path();
  fs::create_directories(padre, error);
  if (error) return fallo(detalle::juntar({"no se puede crear ", texto_de_ruta(padre), ": ", error.message()}));
  return {};
}

Resultado<void> escribir(const fs::path& ruta, const std::string& datos) {
  Descriptor fd(::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  int e = fd.get() < 0 ? errno : escribir_todo(fd.get(), datos.data(), datos.size());
  if (e == 0) e = fd.cerrar();
  if (e != 0) return fallo(detalle::juntar({"no se puede escribir ", texto_de_ruta(ruta), ": ", texto_de_errno(e)}));
  return {};
}

// Moves the checked download `t` to `d`, replacing the old copy.
Resultado<void> colocar(const fs::path& t, const fs::path& d, const Fichero& f) {
  if (auto r = crear_padre(d); !r) return r;
  ::unlink(d.c_str());
  if (::rename(t.c_str(), d.c_str()) == 0) return {};
  std::error_code error;
  fs::copy_file(t, d, fs::copy_options::overwrite_existing, error);
  if (error) return fallo(detalle::juntar({"no se puede colocar ", f.ruta, ": ", error.message()}));
  return {};
}

bool fichero_bien(const fs::path& ruta, const Fichero& f) {
  // A size that already differs decides without reading the file.
  std::error_code error;
  const auto tamano = fs::file_size(ruta, error);
  if (!error && tamano != f.bytes) return false;
  auto leido = sha256_de_fichero(ruta, f.bytes);
  return leido && leido->bytes == f.bytes && leido->sha256 == f.sha256;
}

}  // namespace

std::optional<Fichero> primer_fichero_mal(const std::vector<Fichero>& ficheros, std::size_t* siguiente,
                                          const fs::path& destino) {
  while (*siguiente < ficheros.size()) {
    const Fichero& f = ficheros[(*siguiente)++];
    if (!fichero_bien(ruta_local(destino, f.ruta), f)) return f;
  }
  return std::nullopt;
}

bool no_visto(const std::unordered_set<std::string>& vistas, std::string_view ruta) {
  return !vistas.contains(minusculas_ascii(ruta));
}

Resultado<std::string> poner_addon(const Cliente& cliente, const url::Url& url_addons, const fs::path& carpeta,
                                   std::string_view nombre_pedido, const OpcionesAddon& opciones) {
  const std::string nombre(nombre_pedido);
  if (!nombre_de_addon_valido(nombre)) return fallo(detalle::juntar({"«", nombre, "» no vale como nombre de addon"}));

  if (url_addons.ruta_opaca()) return fallo("la URL del catálogo de addons no es válida");
  url::Url url_del_addon = url_addons;
  url_del_addon.anadir_segmento(nombre);

  auto catalogo = bajar_catalogo_addons(cliente, url_del_addon);
  if (!catalogo) return fallo(std::move(catalogo).error());
  if (auto r = comprobar_catalogo_addons(*catalogo); !r) return fallo(std::move(r).error());
  const AddonPublicado* entrada = nullptr;
  for (const AddonPublicado& a : catalogo->addons) {
    if (a.nombre == nombre) {
      entrada = &a;
      break;
    }
  }
  if (entrada == nullptr) return fallo(detalle::juntar({"«", nombre, "» no está en el catálogo"}));
  if (auto r = validar_addon(*entrada); !r) return fallo(std::move(r).error());
  auto url_objetos = url_addons.unir(catalogo->objetos);
  if (!url_objetos) return fallo(std::move(url_objetos).error());

  const fs::path destino = carpeta / "AddOns" / nombre;
  const fs::path temporal = carpeta / "Lanzador" / "descargas" / nombre;
  std::error_code ignorado;
  fs::remove_all(temporal, ignorado);

  Registro registro = leer_registro(carpeta);
  const auto previo = registro.addons.find(nombre);

  std::vector<Fichero> falta;
  std::size_t siguiente = 0;
  while (auto f = primer_fichero_mal(entrada->ficheros, &siguiente, destino)) falta.push_back(std::move(*f));

  std::vector<std::string> sobrantes;
  if (previo != registro.addons.end()) {
    std::unordered_set<std::string> vistas;
    for (const Fichero& f : entrada->ficheros) vistas.insert(minusculas_ascii(f.ruta));
    for (const Fichero& f : previo->second.ficheros) {
      if (no_visto(vistas, f.ruta)) sobrantes.push_back(f.ruta);
    }
  }

  for (const Fichero& f : falta) {
    auto direccion = url_objetos->unir(f.sha256);
    if (!direccion) return fallo(std::move(direccion).error());
    auto cuerpo = bajar_fichero(cliente, *direccion, f, opciones);
    if (!cuerpo) return fallo(std::move(cuerpo).error());
    const fs::path p = ruta_local(temporal, f.ruta);
    if (auto r = crear_padre(p); !r) return fallo(std::move(r).error());
    if (auto r = escribir(p, *cuerpo); !r) return fallo(std::move(r).error());
  }

  for (const Fichero& f : falta) {
    if (auto r = colocar(ruta_local(temporal, f.ruta), ruta_local(destino, f.ruta), f); !r) {
      return fallo(std::move(r).error());
    }
  }
  borrar_ficheros(destino, sobrantes);
  fs::remove_all(temporal, ignorado);

  registro.addons[nombre] = Puesto{entrada->version, entrada->ficheros};
  if (auto r = guardar_registro(carpeta, registro); !r) return fallo(std::move(r).error());
  return entrada->version;
}

}  // namespace tovira
