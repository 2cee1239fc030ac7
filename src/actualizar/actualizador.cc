/*
 * Reads the updater's settings, fetches and checks the update document, then downloads, verifies
 * and installs a package. comprobar tries the configured addresses until one answers, parses the
 * document and picks this machine's platform entry. descargar_e_instalar streams the package into
 * a ProgramaNuevo and checks the signature and the package's own version over the written bytes;
 * only after that does it place the file. Both methods share the running version, key and HTTP
 * client that crear builds once.
 */
#include "actualizar/actualizador.h"

#include <utility>

#include "actualizar/paquete.h"
#include "plataforma/plataforma.h"
#include "red/bajar_a_memoria.h"
#include "red/bajar_json.h"

namespace tovira::actualizar {

namespace {

using json = nlohmann::json;

Fallo no_valido(std::string_view causa) {
  return fallo("el documento de actualización no es válido: " + std::string(causa));
}

// A text member, nothing when absent or null; a member of another type fails.
Resultado<std::optional<std::string>> texto_opcional(const json& objeto, std::string_view clave) {
  const auto it = objeto.find(clave);
  // Absent and JSON null read the same, so "notes": null is accepted like a missing key.
  if (it == objeto.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return no_valido("«" + std::string(clave) + "» no es un texto");
  return std::optional<std::string>(it->get<std::string>());
}

Resultado<std::string> texto_requerido(const json& objeto, std::string_view clave) {
  std::optional<std::string> valor = TOVIRA_INTENTAR(texto_opcional(objeto, clave));
  // A member that is present but null counts as missing here.
  if (!valor) return no_valido("falta «" + std::string(clave) + "»");
  return std::move(*valor);
}

// The object holding this machine's "url" and "signature". A document
// without "platforms" names none for this platform.
Resultado<const json*> entrada_de_esta_maquina(const json& documento) {
  const std::string nombre(plataforma::nombre_plataforma);
  const auto plataformas = documento.find("platforms");
  if (plataformas == documento.end() || plataformas->is_null()) {
    return fallo("no hay paquete para " + nombre + " en el documento de actualización");
  }
  if (!plataformas->is_object()) return no_valido("«platforms» no es un objeto");
  // The processor-qualified name is tried before the bare platform name, so when both are present
  // the first wins. A non-object value under the first key found fails instead of falling back to
  // the other.
  for (const std::string& clave : {nombre_de_esta_maquina(), nombre}) {
    const auto it = plataformas->find(clave);
    if (it == plataformas->end()) continue;
    if (!it->is_object()) return no_valido("«" + clave + "» no es un objeto");
    return &*it;
  }
  return fallo("no hay paquete para " + nombre + " en el documento de actualización");
}

// A package comes over https only, as every redirection of it already must.
Resultado<void> por_https(const url::Url& paquete) {
  // Called both by comprobar and again before downloading, so an address that is not https is
  // refused at either step.
  if (paquete.esquema() != "https") return no_valido("«url» no es https: " + paquete.texto());
  return {};
}

// The signed program's own version against the document's and the running
// one's.
Resultado<void> comparar_versiones(std::string_view del_paquete, const std::string& anunciada,
                                   const VersionSemantica& en_marcha, std::string_view texto_en_marcha) {
  const std::string paquete(del_paquete);
  auto suya = leer_version(paquete);
  // A package that names no readable version gets its own text; a bad announced version fails with
  // leer_version's text.
  if (!suya) return fallo("el paquete no dice su versión");
  const VersionSemantica del_documento = TOVIRA_INTENTAR(leer_version(anunciada));
  // The package must name exactly the announced version and also be strictly newer than the
  // running one. A package saying "0.2.0" announced as "0.2.1" fails the first test.
  if (comparar(*suya, del_documento) != 0) {
    return fallo("el paquete es la versión " + paquete + " y el documento anuncia la " + anunciada);
  }
  if (comparar(*suya, en_marcha) <= 0) {
    return fallo("el paquete es la versión " + paquete + ", que no es más nueva que la " +
                 std::string(texto_en_marcha) + " en marcha");
  }
  return {};
}

// The package's fetch says what failed as a document's does, but for its
// own limit.
std::string texto_de_paquete(const url::Url& direccion, const FalloEnMemoria& f, std::size_t maximo) {
  // Only the size-limit failure gets the package-specific text; every other fetch failure is
  // worded as a document's.
  if (f.tropiezo == Tropiezo::excedida) return "el paquete pasa de " + std::to_string(maximo) + " bytes";
  return texto_de_documento(direccion, f, maximo);
}

// The signature as a signature file's text: the document may carry the file
// itself or its base64. Text that is neither goes to the check as it is,
// which refuses it.
std::string texto_de_firma(const std::string& firma) {
  // Text that begins with the signature file's comment marker is taken as the file. Otherwise
  // base64 decoding is tried, and the raw text is kept when decoding fails.
  if (firma.starts_with(comentario_libre)) return firma;
  return desde_base64(firma).value_or(firma);
}

}  // namespace

Resultado<Ajustes> ajustes_de_configuracion(const nlohmann::ordered_json& updater) {
  auto no_validos = [](std::string_view causa) {
    return fallo("ajustes del actualizador no válidos: " + std::string(causa));
  };
  if (!updater.is_object()) return no_validos("no es un objeto");
  Ajustes ajustes;
  const auto endpoints = updater.find("endpoints");
  // An empty array passes here and is refused later by crear.
  if (endpoints == updater.end() || !endpoints->is_array()) return no_validos("«endpoints» no es una lista");
  for (const auto& texto : *endpoints) {
    if (!texto.is_string()) return no_validos("«endpoints» lleva algo que no es un texto");
    auto direccion = url::Url::analizar(texto.get<std::string>());
    // The first malformed address fails all the settings; no partial list is kept.
    if (!direccion) return no_validos(direccion.error());
    ajustes.direcciones.push_back(std::move(*direccion));
  }
  const auto clave = updater.find("pubkey");
  if (clave == updater.end() || !clave->is_string()) return no_validos("«pubkey» no es un texto");
  ajustes.clave_publica = clave->get<std::string>();
  return ajustes;
}

Actualizador::Actualizador(Ajustes ajustes, ClavePublica clave, VersionSemantica version, Cliente cliente)
    : ajustes_(std::move(ajustes)), clave_(clave), version_(std::move(version)), cliente_(std::move(cliente)) {}

Resultado<Actualizador> Actualizador::crear(Ajustes ajustes) {
  // Checked first, so no key is parsed and no client is made for an updater with nowhere to fetch
  // from.
  if (ajustes.direcciones.empty()) return fallo("el actualizador no tiene dirección");
  const ClavePublica clave = TOVIRA_INTENTAR(leer_clave_publica_base64(ajustes.clave_publica));
  VersionSemantica version = TOVIRA_INTENTAR(leer_version(ajustes.version));
  Cliente cliente = TOVIRA_INTENTAR(crear_cliente_http(ajustes.opciones_cliente));
  return Actualizador(std::move(ajustes), clave, std::move(version), std::move(cliente));
}

Resultado<std::optional<Actualizacion>> Actualizador::comprobar() const {
  std::string ultimo_fallo;
  for (const url::Url& direccion : ajustes_.direcciones) {
    // Reading stops at the limit, so a document without end costs no more.
    auto cuerpo = bajar_documento(cliente_, direccion, maximo_documento);
    // A fetch failure moves on to the next address, keeping only the latest text, which is
    // returned when every address fails.
    if (!cuerpo) {
      ultimo_fallo = std::move(cuerpo).error();
      continue;
    }
    const json documento = json::parse(*cuerpo, nullptr, /*allow_exceptions=*/false);
    // Once a document arrives, any parse or content failure returns at once without trying the
    // later addresses.
    if (documento.is_discarded()) return no_valido("no es JSON");
    if (!documento.is_object()) return no_valido("no es un objeto");

    std::optional<std::string> version = TOVIRA_INTENTAR(texto_opcional(documento, "version"));
    // "name" is read only when "version" is absent or null; a "version" of another type has
    // already failed above.
    if (!version) {
      auto nombre = texto_requerido(documento, "name");
      if (!nombre) return no_valido("falta «version»");
      version = std::move(*nombre);
    }
    auto nueva = leer_version(*version);
    if (!nueva) return no_valido(nueva.error());
    // A version equal to or older than the running one gives no update rather than a failure, and
    // the platform entry is never looked at.
    if (comparar(*nueva, version_) <= 0) return std::optional<Actualizacion>();

    std::optional<std::string> notas = TOVIRA_INTENTAR(texto_opcional(documento, "notes"));
    std::optional<std::string> fecha = TOVIRA_INTENTAR(texto_opcional(documento, "pub_date"));
    const json* entrada = TOVIRA_INTENTAR(entrada_de_esta_maquina(documento));
    const std::string direccion_paquete = TOVIRA_INTENTAR(texto_requerido(*entrada, "url"));
    std::string firma = TOVIRA_INTENTAR(texto_requerido(*entrada, "signature"));
    // A relative "url" is resolved against the address the document came from.
    auto paquete = url::Url::analizar(direccion_paquete, direccion);
    if (!paquete) return no_valido("«url»: " + paquete.error());
    TOVIRA_ASEGURAR(por_https(*paquete));

    return std::optional<Actualizacion>(Actualizacion{
        .version = std::move(*version),
        .notas = std::move(notas),
        .fecha = std::move(fecha),
        .paquete = std::move(*paquete),
        .firma = std::move(firma),
    });
  }
  return fallo(std::move(ultimo_fallo));
}

Resultado<Instalado> Actualizador::descargar_e_instalar(const Actualizacion& actualizacion,
                                                        const AlRecibir& al_recibir,
                                                        const AlTerminar& al_terminar) const {
  // When the restart note says this version was just installed, the same version offered again is
  // refused before any download. When either version cannot be read, the check is skipped.
  if (!ajustes_.recien_instalada.empty()) {
    const auto anunciada = leer_version(actualizacion.version);
    const auto instalada = leer_version(ajustes_.recien_instalada);
    if (anunciada && instalada && comparar(*anunciada, *instalada) == 0) {
      return fallo("la versión " + actualizacion.version + " ya se instaló y se vuelve a ofrecer");
    }
  }
  const url::Url& direccion = actualizacion.paquete;
  TOVIRA_ASEGURAR(por_https(direccion));
  // Made before the first byte is fetched: a folder that cannot take the
  // new program fails here, at no cost.
  ProgramaNuevo nuevo = TOVIRA_INTENTAR(ProgramaNuevo::preparar(ajustes_.programa));

  std::string fallo_al_escribir;
  PedidoEnMemoria pedido{.maximo = ajustes_.maximo_paquete};
  // Each piece goes straight into the temporary file. A write failure stops the transfer, and its
  // text is kept for the caller.
  pedido.destino = [&](std::string_view trozo) {
    auto escrito = nuevo.anadir(trozo);
    if (escrito) return Seguir::si;
    fallo_al_escribir = std::move(escrito).error();
    return Seguir::no;
  };
  if (al_recibir) {
    // The callback gets each piece's own size, not a running total.
    pedido.al_recibir = [&](std::string_view trozo, const CabezaDeRespuesta& cabeza) {
      al_recibir(trozo.size(), cabeza.largo_anunciado);
    };
  }
  auto respuesta = bajar_a_memoria(cliente_, direccion, pedido);
  // A write failure is reported in preference to the fetch's own result.
  if (!fallo_al_escribir.empty()) return fallo(std::move(fallo_al_escribir));
  if (!respuesta) return fallo(texto_de_paquete(direccion, respuesta.error(), ajustes_.maximo_paquete));
  // Runs once the whole package is written and before any check, so it marks the end of the
  // download, not a successful install.
  if (al_terminar) al_terminar();

  {
    // The mapping lives only in this block, so it is released before colocar moves the file.
    const BytesDelPrograma bytes = TOVIRA_INTENTAR(nuevo.leer());
    // The signature is checked over exactly the bytes written, before the package is parsed.
    TOVIRA_ASEGURAR(verificar_firma(bytes.texto(), texto_de_firma(actualizacion.firma), clave_));
    const ProgramaDelPaquete programa = TOVIRA_INTENTAR(leer_paquete(bytes.texto()));
    TOVIRA_ASEGURAR(comparar_versiones(programa.version, actualizacion.version, version_, ajustes_.version));
  }
  // colocar consumes nuevo; on any earlier return, the temporary file goes when nuevo is
  // destroyed.
  Instalado instalado = TOVIRA_INTENTAR(std::move(nuevo).colocar());
  // The recorded version is the document's text, which comparar_versiones has just shown equal to
  // the package's own.
  instalado.version = actualizacion.version;
  return instalado;
}

}  // namespace tovira::actualizar
