#include "plataforma/ventana/instancia.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "comun/fichero.h"
#include "plataforma/entorno.h"
#include "plataforma/procesos.h"

namespace tovira::plataforma::escritorio {
namespace {

constexpr std::size_t entrega_maxima = 1 << 20;
constexpr char acuse = 'k';

Resultado<sockaddr_un> direccion_local(const std::string& ruta) {
  sockaddr_un d{};
  d.sun_family = AF_UNIX;
  if (ruta.size() >= sizeof d.sun_path) return fallo(texto_no_se_puede("usar", ruta, "la ruta es demasiado larga"));
  std::memcpy(d.sun_path, ruta.c_str(), ruta.size() + 1);
  return d;
}

std::string codificar(const Entrega& e) {
  std::string m = e.carpeta;
  m += '\0';
  for (const std::string& a : e.argumentos) {
    m += a;
    m += '\0';
  }
  return m;
}

std::optional<Entrega> decodificar(std::string_view m) {
  if (m.empty() || m.back() != '\0') return std::nullopt;
  Entrega e;
  bool primera = true;
  std::size_t inicio = 0;
  while (inicio < m.size()) {
    std::size_t fin = m.find('\0', inicio);
    std::string campo(m.substr(inicio, fin - inicio));
    if (primera) e.carpeta = std::move(campo);
    else e.argumentos.push_back(std::move(campo));
    primera = false;
    inicio = fin + 1;
  }
  return e;
}

// Connects to the running copy; it may hold the lock a moment before it
// listens, so refused connections are retried for a few seconds.
Resultado<void> entregar(const std::string& ruta, const Entrega& entrega) {
  const auto no_contesta = [](int error) { return fallo("la copia en marcha no contesta: " + texto_de_errno(error)); };
  const sockaddr_un direccion = TOVIRA_INTENTAR(direccion_local(ruta));
  int ultimo = 0;
  for (int intento = 0; intento < 50; ++intento) {
    Descriptor s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return no_contesta(errno);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&direccion), sizeof direccion) == 0) {
      // They fail only for a bad socket or option, which would show at the
      // first write; without them a wait is only longer.
      timeval espera{5, 0};
      (void)::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
      (void)::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &espera, sizeof espera);
      // The copy that listens there must be this user's: the folder is
      // private, and the system says who answers.
      ucred credencial{};
      socklen_t largo = sizeof credencial;
      if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &credencial, &largo) != 0) return no_contesta(errno);
      if (credencial.uid != ::geteuid()) return fallo("la copia en marcha es de otro usuario");
      // The program ignores SIGPIPE from its start: a copy that has gone is
      // EPIPE here.
      const std::string mensaje = codificar(entrega);
      if (const auto f = escribir_todo(s.get(), mensaje.data(), mensaje.size())) return no_contesta(f.error);
      if (::shutdown(s.get(), SHUT_WR) != 0) return no_contesta(errno);
      // The acknowledgement says the running copy has read everything; its
      // absence after the wait changes nothing for this copy, which ends.
      char respuesta = 0;
      [[maybe_unused]] ssize_t n = ::recv(s.get(), &respuesta, 1, 0);
      return {};
    }
    ultimo = errno;
    if (ultimo != ECONNREFUSED && ultimo != ENOENT && ultimo != EAGAIN) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return no_contesta(ultimo);
}

// A folder only this user reaches: its own, a folder, no access for others.
bool es_privada(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// `carpeta`/`nombre`, made 0700 when missing; never through a link. By path,
// as the socket bound in it is named by its path.
Resultado<std::string> privada_en(const std::string& carpeta, const std::string& nombre) {
  const std::string ruta = carpeta + "/" + nombre;
  if (::mkdir(ruta.c_str(), 0700) != 0 && errno != EEXIST) {
    return fallo(texto_no_se_puede("usar", ruta, texto_de_errno(errno)));
  }
  struct stat st {};
  if (::lstat(ruta.c_str(), &st) != 0) return fallo(texto_no_se_puede("usar", ruta, texto_de_errno(errno)));
  if (!es_privada(st)) return fallo("la carpeta " + ruta + " no es privada");
  return ruta;
}

}  // namespace

Resultado<std::string> carpeta_de_ejecucion(std::string_view identificador) {
  // The runtime folder the session gives, when it is this user's own and
  // private as that folder must be; a shared folder (a /tmp-like one, say)
  // would let another account take the lock and hear the hand-over.
  if (auto xdg = leer_variable("XDG_RUNTIME_DIR"); xdg && !xdg->empty() && xdg->front() == '/') {
    struct stat st {};
    if (::stat(xdg->c_str(), &st) == 0 && es_privada(st)) return *xdg;
  }
  const std::string nombre = std::string(identificador) + "-" + std::to_string(::geteuid());
  auto en_tmp = privada_en("/tmp", nombre);
  if (en_tmp) return en_tmp;
  // Another account may have made that name first; the player's own cache
  // folder is one nobody else can have made.
  std::optional<std::string> cache = leer_variable("XDG_CACHE_HOME");
  if (!cache || cache->empty() || cache->front() != '/') {
    const auto casa = leer_variable("HOME");
    if (!casa || casa->empty() || casa->front() != '/') return en_tmp;
    cache = *casa + "/.cache";
  }
  if (::mkdir(cache->c_str(), 0700) != 0 && errno != EEXIST) {
    return fallo(texto_no_se_puede("usar", *cache, texto_de_errno(errno)));
  }
  struct stat st {};
  if (::stat(cache->c_str(), &st) != 0) return fallo(texto_no_se_puede("usar", *cache, texto_de_errno(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fallo("la carpeta " + *cache + " no es privada");
  return privada_en(*cache, nombre);
}

Entrega entrega_de_este_proceso() {
  Entrega e;
  e.argumentos = argumentos_en_marcha();
  char carpeta[4096];
  if (::getcwd(carpeta, sizeof carpeta) != nullptr) e.carpeta = carpeta;
  return e;
}

Resultado<InstanciaUnica> InstanciaUnica::reclamar(std::string_view identificador, const Entrega& entrega) {
  const std::string carpeta = TOVIRA_INTENTAR(carpeta_de_ejecucion(identificador));
  const std::string base = carpeta + "/" + std::string(identificador);
  const std::string ruta_cerrojo = base + ".lock";
  InstanciaUnica yo;
  yo.ruta_del_enchufe_ = base + ".sock";

  Apertura cerrojo = abrir_en({AT_FDCWD, ruta_cerrojo.c_str()}, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!cerrojo) return fallo(texto_no_se_puede("usar", ruta_cerrojo, texto_de_errno(cerrojo.error())));
  if (::flock(cerrojo.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fallo(texto_no_se_puede("usar", ruta_cerrojo, texto_de_errno(errno)));
    TOVIRA_ASEGURAR(entregar(yo.ruta_del_enchufe_, entrega));
    yo.papel_ = Papel::segunda;
    return yo;
  }

  const sockaddr_un direccion = TOVIRA_INTENTAR(direccion_local(yo.ruta_del_enchufe_));
  // Holding the lock, whatever socket file is left there belongs to a copy
  // that ended; one that cannot go fails the bind below.
  (void)::unlink(yo.ruta_del_enchufe_.c_str());
  Descriptor escucha(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (escucha.get() < 0 ||
      ::bind(escucha.get(), reinterpret_cast<const sockaddr*>(&direccion), sizeof direccion) != 0 ||
      ::chmod(yo.ruta_del_enchufe_.c_str(), 0600) != 0 || ::listen(escucha.get(), 8) != 0) {
    return fallo(texto_no_se_puede("usar", yo.ruta_del_enchufe_, texto_de_errno(errno)));
  }
  yo.cerrojo_ = std::move(cerrojo).tomar();
  yo.escucha_ = std::move(escucha);
  return yo;
}

std::optional<EntregaEnCamino> InstanciaUnica::aceptar() {
  if (escucha_.get() < 0) return std::nullopt;
  for (;;) {
    Descriptor c(::accept4(escucha_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (c.get() < 0) return std::nullopt;
    ucred credencial{};
    socklen_t largo = sizeof credencial;
    if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &credencial, &largo) == 0 && credencial.uid == ::geteuid()) {
      return EntregaEnCamino(std::move(c));
    }
    // Another user's connection is dropped unheard; the next one may be ours.
  }
}

std::optional<Entrega> InstanciaUnica::atender(std::chrono::milliseconds plazo) {
  auto camino = aceptar();
  if (!camino) return std::nullopt;
  const auto fin = std::chrono::steady_clock::now() + plazo;
  for (;;) {
    switch (camino->leer()) {
      case EntregaEnCamino::Paso::lista: return camino->tomar();
      case EntregaEnCamino::Paso::mala: return std::nullopt;
      case EntregaEnCamino::Paso::sigue: break;
    }
    const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    if (queda.count() <= 0) return std::nullopt;
    pollfd p{camino->descriptor(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(queda.count())) < 0 && errno != EINTR) return std::nullopt;
  }
}

EntregaEnCamino::Paso EntregaEnCamino::leer() {
  char trozo[4096];
  for (;;) {
    const ssize_t n = ::recv(conexion_.get(), trozo, sizeof trozo, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Paso::sigue;
    if (n < 0) return Paso::mala;
    if (n == 0) break;
    mensaje_.append(trozo, static_cast<std::size_t>(n));
    if (mensaje_.size() > entrega_maxima) return Paso::mala;
  }
  auto entrega = decodificar(mensaje_);
  if (!entrega) return Paso::mala;
  // The acknowledgement is one byte into an empty socket buffer; a peer that
  // no longer waits for it changes nothing (with SIGPIPE ignored, as the
  // program has it, that is an EPIPE).
  (void)escribir_todo(conexion_.get(), &acuse, 1);
  entrega_ = std::move(*entrega);
  return Paso::lista;
}

InstanciaUnica::InstanciaUnica(InstanciaUnica&& o) noexcept = default;

InstanciaUnica& InstanciaUnica::operator=(InstanciaUnica&& o) noexcept {
  if (this != &o) {
    InstanciaUnica vieja(std::move(o));  // ends with this object's old handles
    std::swap(papel_, vieja.papel_);
    std::swap(cerrojo_, vieja.cerrojo_);
    std::swap(escucha_, vieja.escucha_);
    std::swap(ruta_del_enchufe_, vieja.ruta_del_enchufe_);
  }
  return *this;
}

InstanciaUnica::~InstanciaUnica() {
  // The socket's name goes while the lock is still held (the descriptors
  // close after this, the lock last), so it is never another copy's. One
  // that cannot go is removed by the next copy that takes the lock.
  if (escucha_.get() >= 0) (void)::unlink(ruta_del_enchufe_.c_str());
}

}  // namespace tovira::plataforma::escritorio
