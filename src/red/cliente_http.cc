#include "red/cliente_http.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "comun/texto.h"
#include "comun/version_producto.h"
#include "plataforma/entorno.h"
#include "url/codificacion.h"

namespace tovira {

namespace {

// "RirozuRozaz/" and the launcher's version.
const std::string& agente() {
  static const std::string texto = "RirozuRozaz/" + std::string(version_del_producto);
  return texto;
}
constexpr long maximo_de_redirecciones = 10;

// The descriptions of a request that failed, before the address they name.
constexpr std::string_view error_de_construccion = "builder error";
constexpr std::string_view error_del_cuerpo = "error reading response body";
constexpr std::string_view error_de_redireccion = "error following redirect";
constexpr std::string_view prefijo_del_cliente = "cliente http: ";
// Idle easy handles kept for reuse, each with its open connections.
constexpr std::size_t manejadores_libres = 8;

using Reloj = std::chrono::steady_clock;

std::string con_direccion(std::string_view descripcion, std::string_view direccion) {
  std::string texto(descripcion);
  texto += " for url (";
  texto += direccion;
  texto += ")";
  return texto;
}

bool solo_espacio(std::string_view texto) {
  return texto.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string variable(const char* nombre) {
  // A path may hold any bytes; a set but empty variable counts as unset.
  return plataforma::leer_variable_en_bruto(nombre).value_or("");
}

}  // namespace

namespace red::detalle {

struct NucleoCliente {
  OpcionesCliente opciones;
  std::string fichero_ca;  // SSL_CERT_FILE; empty: libcurl's compiled default
  std::string carpeta_ca;  // SSL_CERT_DIR; empty: libcurl's compiled default
  CURLSH* compartido = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> cerrojos;

  std::mutex cerrojo_libres;
  std::vector<CURL*> libres;

  NucleoCliente() = default;
  NucleoCliente(const NucleoCliente&) = delete;
  NucleoCliente& operator=(const NucleoCliente&) = delete;
  ~NucleoCliente() {
    // Easy handles leave the share before it goes.
    for (CURL* easy : libres) curl_easy_cleanup(easy);
    if (compartido != nullptr) curl_share_cleanup(compartido);
  }

  // An easy handle attached to the share: an idle one when there is one
  // (with its open connections), else a new one. Null when none can be made.
  CURL* tomar() {
    {
      std::lock_guard<std::mutex> cerrojo(cerrojo_libres);
      if (!libres.empty()) {
        CURL* easy = libres.back();
        libres.pop_back();
        return easy;
      }
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    if (curl_easy_setopt(easy, CURLOPT_SHARE, compartido) != CURLE_OK) {
      curl_easy_cleanup(easy);
      return nullptr;
    }
    return easy;
  }

  // Takes back a handle whose transfer has ended (never one still in a multi
  // handle). curl_easy_reset keeps its connections and its share.
  void devolver(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard<std::mutex> cerrojo(cerrojo_libres);
      if (libres.size() < manejadores_libres) {
        libres.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }
};

// Why a redirection was not followed.
enum class Rechazo {
  ninguno,
  sin_destino,   // its Location does not parse: the redirection is the final answer
  esquema,       // its target is not http or https
  menos_seguro,  // from https to plain http
  codificacion,  // the answer came in a transfer coding that was never asked for
};

struct EstadoPeticion {
  explicit EstadoPeticion(url::Url d) : direccion(std::move(d)), limpia(direccion) { limpia.quitar_credenciales(); }
  EstadoPeticion(const EstadoPeticion&) = delete;
  EstadoPeticion& operator=(const EstadoPeticion&) = delete;
  ~EstadoPeticion() {
    if (easy != nullptr) nucleo->devolver(easy);
    curl_slist_free_all(cabeceras);
  }

  std::shared_ptr<NucleoCliente> nucleo;
  CURL* easy = nullptr;
  url::Url direccion;
  url::Url limpia;  // the address without user name and password
  curl_slist* cabeceras = nullptr;
  PeticionHttp::ReceptorDeCabeza receptor_de_cabeza;
  PeticionHttp::Receptor receptor;

  // Touched only by libcurl's callbacks and the thread that drives the
  // transfer.
  Reloj::time_point ultimo_byte = Reloj::now();
  bool pausada = false;      // the caller holds the body back
  bool vencida = false;      // the read time-out aborted the transfer
  bool detenida = false;     // a receiver asked to stop (or threw)
  bool cabeza_final = false; // the head of the final answer has arrived
  std::string destino;       // the Location of the head being read, trimmed
  std::string codificacion;  // the first transfer coding of that head we do not take

  // Redirections, checked by us before libcurl follows them (see
  // `al_llegar_cabecera`). `actual` is the address of the answer being read;
  // `siguiente` the target libcurl is about to request, once accepted.
  url::Url actual = direccion;
  std::optional<url::Url> siguiente;
  Rechazo rechazo = Rechazo::ninguno;
  std::string rechazada;  // the refused target, without user name and password
};

}  // namespace red::detalle

namespace {

using red::detalle::EstadoPeticion;
using red::detalle::NucleoCliente;
using red::detalle::Rechazo;

void bloquear(CURL*, curl_lock_data dato, curl_lock_access, void* nucleo) {
  static_cast<NucleoCliente*>(nucleo)->cerrojos[static_cast<std::size_t>(dato)].lock();
}

void desbloquear(CURL*, curl_lock_data dato, void* nucleo) {
  static_cast<NucleoCliente*>(nucleo)->cerrojos[static_cast<std::size_t>(dato)].unlock();
}

std::string sin_credenciales(url::Url u) {
  u.quitar_credenciales();
  return u.texto();
}

// Decides, at the end of a redirection's head, whether libcurl may follow
// it. libcurl would resolve the Location by its own rules and follow targets
// that our URL parser refuses, or to another scheme, or from https to plain
// http: a document that names the digests of what gets installed must not
// come over an unprotected hop. So the target is resolved here; when it is
// not acceptable the transfer stops before libcurl acts on it, and `terminar`
// says why. Gives false to stop.
bool admitir_redireccion(EstadoPeticion& e) {
  auto objetivo = e.actual.unir(e.destino);
  if (!objetivo) {
    e.rechazo = Rechazo::sin_destino;
    e.cabeza_final = true;
    return false;
  }
  const std::string esquema = objetivo->esquema();
  if (esquema != "http" && esquema != "https") {
    e.rechazo = Rechazo::esquema;
  } else if (esquema == "http" && e.actual.esquema() == "https") {
    e.rechazo = Rechazo::menos_seguro;
  } else {
    e.siguiente = std::move(*objetivo);
    return true;
  }
  e.rechazada = sin_credenciales(*objetivo);
  return false;
}

// The first coding named by a Transfer-Encoding value other than chunked (and
// identity, which changes nothing); "" when there is none. We never send TE,
// so no other coding was asked for, and libcurl would decode gzip, deflate,
// br or zstd all the same: a small body on the wire could become gigabytes
// in memory before any limit of ours sees a byte.
std::string codificacion_ajena(std::string_view valor) {
  while (!valor.empty()) {
    const std::size_t coma = valor.find(',');
    std::string_view elemento = valor.substr(0, coma);
    valor = coma == std::string_view::npos ? std::string_view{} : valor.substr(coma + 1);
    elemento = elemento.substr(0, elemento.find(';'));  // its parameters
    const auto inicio = elemento.find_first_not_of(" \t\r\n");
    if (inicio == std::string_view::npos) continue;
    elemento = elemento.substr(inicio, elemento.find_last_not_of(" \t\r\n") - inicio + 1);
    const bool conocida = (elemento.size() == 7 && empieza_sin_mayusculas(elemento, "chunked")) ||
                          (elemento.size() == 8 && empieza_sin_mayusculas(elemento, "identity"));
    if (!conocida) return std::string(elemento);
  }
  return "";
}

// Hands the final head to the caller's receiver; no exception may cross
// libcurl, so one that throws stops the transfer.
Seguir ver_cabeza(EstadoPeticion& e, long codigo) {
  CabezaDeRespuesta cabeza{.codigo_de_estado = codigo, .largo_anunciado = std::nullopt};
  curl_off_t largo = -1;
  if (curl_easy_getinfo(e.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &largo) == CURLE_OK && largo >= 0) {
    cabeza.largo_anunciado = static_cast<std::uint64_t>(largo);
  }
  try {
    return e.receptor_de_cabeza(cabeza);
  } catch (...) {
    return Seguir::no;
  }
}

// Every header line of every answer (redirections included) arrives here.
// A head ends with an empty line; it is the final one unless it is 1xx or a
// redirection that libcurl is about to follow.
size_t al_llegar_cabecera(char* datos, size_t tamano, size_t cuantos, void* puntero) {
  auto* e = static_cast<EstadoPeticion*>(puntero);
  const size_t n = tamano * cuantos;
  e->ultimo_byte = Reloj::now();
  std::string_view linea(datos, n);
  if (linea.starts_with("HTTP/")) {
    // The first head of a followed redirection's target.
    if (e->siguiente) {
      e->actual = std::move(*e->siguiente);
      e->siguiente.reset();
    }
    e->cabeza_final = false;
    e->destino.clear();
    e->codificacion.clear();
  } else if (empieza_sin_mayusculas(linea, "transfer-encoding:")) {
    if (e->codificacion.empty()) e->codificacion = codificacion_ajena(linea.substr(18));
  } else if (empieza_sin_mayusculas(linea, "location:")) {
    // libcurl acts on the first Location of a head only.
    if (e->destino.empty()) {
      std::string_view valor = linea.substr(9);
      const auto inicio = valor.find_first_not_of(" \t\r\n");
      const auto fin = valor.find_last_not_of(" \t\r\n");
      if (inicio != std::string_view::npos) e->destino = std::string(valor.substr(inicio, fin - inicio + 1));
    }
  } else if (solo_espacio(linea)) {
    long codigo = 0;
    curl_easy_getinfo(e->easy, CURLINFO_RESPONSE_CODE, &codigo);
    const bool redirige = codigo >= 300 && codigo < 400 && codigo != 304 && !e->destino.empty();
    e->cabeza_final = codigo >= 200 && !redirige;
    // Refused before libcurl reads a byte of that body, redirections too:
    // libcurl reads (and so would decode) their bodies as well.
    if (codigo >= 200 && !e->codificacion.empty()) {
      e->cabeza_final = true;
      e->rechazo = Rechazo::codificacion;
      return 0;
    }
    if (redirige && !admitir_redireccion(*e)) return 0;
    if (e->cabeza_final && e->receptor_de_cabeza && ver_cabeza(*e, codigo) == Seguir::no) {
      e->detenida = true;
      return 0;
    }
  }
  return n;
}

size_t al_llegar_datos(char* datos, size_t tamano, size_t cuantos, void* puntero) {
  auto* e = static_cast<EstadoPeticion*>(puntero);
  const size_t n = tamano * cuantos;
  e->ultimo_byte = Reloj::now();
  if (!e->cabeza_final || !e->receptor) return n;
  try {
    if (e->receptor(std::string_view(datos, n)) == Seguir::si) return n;
  } catch (...) {
    // No exception may cross libcurl; the transfer just stops.
  }
  e->detenida = true;
  return CURL_WRITEFUNC_ERROR;
}

int al_avanzar(void* puntero, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* e = static_cast<EstadoPeticion*>(puntero);
  if (e->pausada) {
    e->ultimo_byte = Reloj::now();
    return 0;
  }
  if (Reloj::now() - e->ultimo_byte >= e->nucleo->opciones.espera_lectura) {
    e->vencida = true;
    return 1;
  }
  return 0;
}

// Every option of a request, on a handle fresh from curl_easy_reset.
bool configurar(EstadoPeticion& e) {
  CURL* c = e.easy;
  const NucleoCliente& n = *e.nucleo;
  bool bien = true;
  auto poner = [&](CURLoption opcion, auto valor) { bien = bien && curl_easy_setopt(c, opcion, valor) == CURLE_OK; };
  poner(CURLOPT_URL, e.limpia.texto().c_str());
  poner(CURLOPT_PROTOCOLS_STR, "http,https");
  poner(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  poner(CURLOPT_FOLLOWLOCATION, 1L);
  poner(CURLOPT_MAXREDIRS, maximo_de_redirecciones);
  poner(CURLOPT_USERAGENT, agente().c_str());
  poner(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(n.opciones.espera_conexion.count()));
  poner(CURLOPT_NOSIGNAL, 1L);
  // Four transfers on four connections is the measured best; HTTP/2 never
  // was faster.
  poner(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The address is already in its final form; send its path as it is.
  poner(CURLOPT_PATH_AS_IS, 1L);
  // A proxy's answer to CONNECT is not the answer's head.
  poner(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  poner(CURLOPT_HEADERFUNCTION, &al_llegar_cabecera);
  poner(CURLOPT_HEADERDATA, static_cast<void*>(&e));
  poner(CURLOPT_WRITEFUNCTION, &al_llegar_datos);
  poner(CURLOPT_WRITEDATA, static_cast<void*>(&e));
  poner(CURLOPT_NOPROGRESS, 0L);
  poner(CURLOPT_XFERINFOFUNCTION, &al_avanzar);
  poner(CURLOPT_XFERINFODATA, static_cast<void*>(&e));
  if (!n.fichero_ca.empty()) poner(CURLOPT_CAINFO, n.fichero_ca.c_str());
  if (!n.carpeta_ca.empty()) poner(CURLOPT_CAPATH, n.carpeta_ca.c_str());
  const std::string usuario = e.direccion.usuario();
  const std::string clave = e.direccion.clave();
  if (!usuario.empty() || !clave.empty()) {
    // Both are serialized percent-encoded; basic authorisation carries their
    // bytes. libcurl copies both; the easy handle is reset before it is reused.
    poner(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    poner(CURLOPT_USERNAME, url::descodificar_porcentajes(usuario).c_str());
    poner(CURLOPT_PASSWORD, url::descodificar_porcentajes(clave).c_str());
  }
  return bien;
}

}  // namespace

Cliente::Cliente(std::shared_ptr<red::detalle::NucleoCliente> nucleo) : nucleo_(std::move(nucleo)) {}

const OpcionesCliente& Cliente::opciones() const { return nucleo_->opciones; }

Resultado<Cliente> crear_cliente_http() { return crear_cliente_http(OpcionesCliente{}); }

Resultado<Cliente> crear_cliente_http(const OpcionesCliente& opciones) {
  static const CURLcode iniciado = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (iniciado != CURLE_OK) return fallo(std::string(prefijo_del_cliente) + curl_easy_strerror(iniciado));
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  if (version == nullptr || (version->features & CURL_VERSION_SSL) == 0) {
    return fallo("cliente http: libcurl was built without TLS support");
  }

  auto nucleo = std::make_shared<NucleoCliente>();
  nucleo->opciones = opciones;
  nucleo->fichero_ca = variable("SSL_CERT_FILE");
  nucleo->carpeta_ca = variable("SSL_CERT_DIR");
  nucleo->compartido = curl_share_init();
  if (nucleo->compartido == nullptr) return fallo("cliente http: curl_share_init failed");
  CURLSH* s = nucleo->compartido;
  for (CURLSHcode r : {curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &bloquear),
                       curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &desbloquear),
                       curl_share_setopt(s, CURLSHOPT_USERDATA, static_cast<void*>(nucleo.get())),
                       curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
                       curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION)}) {
    if (r != CURLSHE_OK) return fallo(std::string(prefijo_del_cliente) + curl_share_strerror(r));
  }
  return Cliente(std::move(nucleo));
}

PeticionHttp::PeticionHttp(std::unique_ptr<red::detalle::EstadoPeticion> estado) : estado_(std::move(estado)) {}
PeticionHttp::PeticionHttp(PeticionHttp&&) noexcept = default;
PeticionHttp& PeticionHttp::operator=(PeticionHttp&&) noexcept = default;
PeticionHttp::~PeticionHttp() = default;

Resultado<PeticionHttp> PeticionHttp::preparar(const Cliente& cliente, const url::Url& direccion) {
  auto estado = std::make_unique<EstadoPeticion>(direccion);
  auto error = [&] { return fallo(con_direccion(error_de_construccion, estado->limpia.texto())); };
  const std::string esquema = direccion.esquema();
  if ((esquema != "http" && esquema != "https") || direccion.anfitrion().empty()) return error();
  estado->nucleo = cliente.nucleo_;
  estado->easy = estado->nucleo->tomar();
  if (estado->easy == nullptr || !configurar(*estado)) return error();
  return PeticionHttp(std::move(estado));
}

void PeticionHttp::anadir_cabecera(std::string_view nombre, std::string_view valor) {
  std::string linea(nombre);
  linea += ": ";
  linea += valor;
  curl_slist* nueva = curl_slist_append(estado_->cabeceras, linea.c_str());
  if (nueva == nullptr) throw std::bad_alloc();
  estado_->cabeceras = nueva;
  curl_easy_setopt(estado_->easy, CURLOPT_HTTPHEADER, estado_->cabeceras);
}

void PeticionHttp::al_ver_cabeza(ReceptorDeCabeza receptor) { estado_->receptor_de_cabeza = std::move(receptor); }

void PeticionHttp::al_recibir(Receptor receptor) { estado_->receptor = std::move(receptor); }

std::optional<FalloDeEnvio> PeticionHttp::enviar() {
  estado_->ultimo_byte = Reloj::now();
  return terminar(curl_easy_perform(estado_->easy));
}

CURL* PeticionHttp::manejador() const { return estado_->easy; }

CURLcode PeticionHttp::pausar() {
  const CURLcode r = curl_easy_pause(estado_->easy, CURLPAUSE_RECV);
  if (r == CURLE_OK) estado_->pausada = true;
  return r;
}

CURLcode PeticionHttp::reanudar() {
  // Going on may hand held-back data to the receiver right here, which
  // counts as arriving now.
  estado_->pausada = false;
  estado_->ultimo_byte = Reloj::now();
  return curl_easy_pause(estado_->easy, CURLPAUSE_CONT);
}

std::optional<FalloDeEnvio> PeticionHttp::terminar(CURLcode resultado) const {
  const EstadoPeticion& e = *estado_;
  // A redirection without a usable target ended the transfer on purpose: it
  // is the answer, with its status and no body.
  if (resultado == CURLE_OK || e.rechazo == Rechazo::sin_destino) return std::nullopt;

  // Texts name the address being requested when it failed: after
  // redirections the last one (or the target whose request failed).
  const std::string donde = sin_credenciales(e.siguiente ? *e.siguiente : e.actual);
  auto sin_respuesta = [](std::string_view descripcion, std::string_view direccion) {
    return FalloDeEnvio{Etapa::sin_respuesta, con_direccion(descripcion, direccion)};
  };
  if (e.detenida) return FalloDeEnvio{Etapa::detenida, con_direccion(error_del_cuerpo, donde)};
  if (e.rechazo == Rechazo::esquema) return sin_respuesta(error_de_construccion, e.rechazada);
  if (e.rechazo == Rechazo::menos_seguro) return sin_respuesta(error_de_redireccion, e.rechazada);
  if (e.rechazo == Rechazo::codificacion) {
    return FalloDeEnvio{Etapa::cuerpo, con_direccion("unrequested transfer coding " + e.codificacion, donde)};
  }
  if (resultado == CURLE_TOO_MANY_REDIRECTS) return sin_respuesta(error_de_redireccion, sin_credenciales(e.actual));
  // Whatever else libcurl reports happened after `preparar` accepted the
  // address, so it is never "builder error": an address libcurl refuses
  // (a host it does not take), a reply that is not HTTP or whose status line
  // does not parse are all answers that did not come.
  if (e.cabeza_final) return FalloDeEnvio{Etapa::cuerpo, con_direccion(error_del_cuerpo, donde)};
  return sin_respuesta("error sending request", donde);
}

bool PeticionHttp::cabeza_recibida() const { return estado_->cabeza_final; }

long PeticionHttp::codigo_de_estado() const {
  long codigo = 0;
  curl_easy_getinfo(estado_->easy, CURLINFO_RESPONSE_CODE, &codigo);
  return codigo;
}

}  // namespace tovira
