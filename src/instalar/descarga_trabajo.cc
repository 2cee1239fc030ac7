// The state machine of one object, on the loop's thread. Counter moves keep
// the object's share of `hecho` equal to what its partial file holds: the
// call counts a partial file left by an earlier run before any job starts,
// and the scan sets the share to what it read; each piece adds its length
// once it is in the partial file (on the pool, as it is written: a piece
// that never reached the disk is never counted); a failed attempt keeps what
// its partial file still holds and takes back only what left the disk (a
// damaged object's partial file is deleted; a 200 empties it and counts from
// 0); the right object in place counts its `bytes` and one file; a cancel or
// a failure that ends the job leaves every counter as it is.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "documentos/rutas.h"
#include "instalar/detalle/descarga_trabajo.h"
#include "instalar/instalado.h"
#include "red/textos.h"

namespace tovira::instalar::detalle {

namespace {

constexpr std::size_t largo_de_bufer = 1024 * 1024;
// A transfer pauses when this many of its buffers wait for the disk, and goes
// on when no more than `reanudar_con` do.
constexpr std::size_t pausar_con = 3;
constexpr std::size_t reanudar_con = 1;
constexpr int intentos = 3;
// A piece that fills its buffer this slowly goes to the disk unfilled: bytes
// count once written, so a slow transfer still shows its progress.
constexpr std::chrono::milliseconds entrega_maxima{200};

std::atomic<std::size_t> trabajos_vivos{0};

}  // namespace

std::size_t TrabajoDeBajada::vivos() { return trabajos_vivos.load(); }

bool antes_por_componentes(std::string_view a, std::string_view b) {
  // Bytes compared in order, the separator below every other byte.
  const auto clave = [](unsigned char c) { return c == '/' ? 0 : static_cast<int>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return clave(x) < clave(y); });
}

std::vector<std::string> carpetas_en_el_camino(std::vector<std::string_view> rutas) {
  for (std::string_view& r : rutas) r = partir_ruta(r).carpeta;
  std::sort(rutas.begin(), rutas.end(), antes_por_componentes);
  rutas.erase(std::unique(rutas.begin(), rutas.end()), rutas.end());
  std::vector<std::string> carpetas{""};
  std::string_view anterior;
  for (const std::string_view padre : rutas) {
    // The folders of `padre` that `anterior` already went through: its
    // components shared whole.
    std::size_t comun = 0;
    for (std::size_t i = 0; i <= std::min(anterior.size(), padre.size()); ++i) {
      const bool fin_a = i == anterior.size() || anterior[i] == '/';
      const bool fin_p = i == padre.size() || padre[i] == '/';
      if (fin_a && fin_p && i > 0) comun = i;
      if (i == anterior.size() || i == padre.size() || anterior[i] != padre[i]) break;
    }
    for (std::size_t fin = comun; fin < padre.size();) {
      const std::size_t desde = fin == 0 ? 0 : fin + 1;
      const std::size_t barra = padre.find('/', desde);
      fin = barra == std::string_view::npos ? padre.size() : barra;
      carpetas.emplace_back(padre.substr(0, fin));
    }
    anterior = padre;
  }
  return carpetas;
}

void Buzon::publicar(Tarea aviso) {
  {
    std::lock_guard<std::mutex> cerrojo(cerrojo_);
    avisos_.push_back(std::move(aviso));
  }
  curl_multi_wakeup(multi_);
}

std::vector<Tarea> Buzon::recoger() {
  std::lock_guard<std::mutex> cerrojo(cerrojo_);
  return std::exchange(avisos_, {});
}

bool Buzon::vacio() const {
  std::lock_guard<std::mutex> cerrojo(cerrojo_);
  return avisos_.empty();
}

TrabajoDeBajada::TrabajoDeBajada(Bajada bajada, Entorno& entorno)
    : bajada_(std::move(bajada)),
      entorno_(entorno),
      destino_(ruta_local(bajada_.carpeta.ruta, bajada_.fichero.ruta)),
      parcial_(ruta_de_parcial(bajada_.carpeta.ruta, bajada_.fichero.sha256)),
      padre_relativo_(ruta_local({}, bajada_.fichero.ruta).parent_path()),
      hoja_(destino_.filename()),
      hoja_parcial_(parcial_.filename()),
      ruta_objeto_(bajada_.direccion.ruta()),
      serie_(*entorno.pool),
      contado_(bajada_.previo) {
  trabajos_vivos.fetch_add(1);
}

TrabajoDeBajada::~TrabajoDeBajada() {
  sacar_del_multi();
  trabajos_vivos.fetch_sub(1);
}

void TrabajoDeBajada::en_disco(Tarea tarea) { serie_.enviar(std::move(tarea)); }

void TrabajoDeBajada::empezar() {
  paso_ = Paso::comprobando;
  en_disco([this] {
    // The parent folders come first, so that the skip check (which reads the
    // whole destination when its size is right) never looks through a link
    // below the destination folder either.
    enum class Hallazgo { correcto, carpeta_creada, sin_carpeta };
    Hallazgo hallazgo = Hallazgo::correcto;
    std::optional<std::string> texto = disco_carpeta(false);
    if (!texto && !(bajada_.parece_colocado && disco_ya_esta())) texto = disco_carpeta(true);
    if (!texto && disco_.parciales >= 0 && !se_cancela()) {
      // The first attempt's scan is the next file work: it runs in this
      // task, and its message starts the request.
      disco_escanear();
      return;
    }
    if (texto) {
      hallazgo = Hallazgo::sin_carpeta;
    } else if (disco_.parciales >= 0) {
      hallazgo = Hallazgo::carpeta_creada;
    }
    entorno_.buzon->publicar([this, hallazgo, texto = std::move(texto)]() mutable {
      switch (hallazgo) {
        case Hallazgo::correcto:
          contar(bajada_.fichero.bytes);
          entorno_.progreso->sumar_fichero();
          terminar({});
          return;
        case Hallazgo::sin_carpeta:
          terminar(fallo(std::move(*texto)));
          return;
        case Hallazgo::carpeta_creada:
          intento_ = 0;
          ultimo_error_.clear();
          empezar_intento();
          return;
      }
    });
  });
}

void TrabajoDeBajada::empezar_intento() {
  if (se_cancela()) {
    terminar(fallo(texto_cancelado()));
    return;
  }
  if (intento_ == 0) {
    escanear();
    return;
  }
  // The flag is not looked at again after the wait: the attempt goes on.
  paso_ = Paso::esperando;
  despertar_ = Reloj::now() + intento_ * opciones().espera_entre_intentos;
}

std::optional<Reloj::time_point> TrabajoDeBajada::despertar() const {
  if (paso_ == Paso::esperando) return despertar_;
  if (paso_ == Paso::transfiriendo && actual_.usado > 0 && !pausada_) return actual_.desde + entrega_maxima;
  return std::nullopt;
}

bool TrabajoDeBajada::vencer(Reloj::time_point ahora) {
  const auto cuando = despertar();
  if (!cuando || ahora < *cuando) return false;
  if (paso_ == Paso::esperando) {
    escanear();
  } else {
    entregar();
  }
  return true;
}

void TrabajoDeBajada::escanear() {
  paso_ = Paso::escaneando;
  en_disco([this] { disco_escanear(); });
}

void TrabajoDeBajada::contar(std::uint64_t en_disco) {
  if (en_disco > contado_) {
    entorno_.progreso->sumar_hecho(en_disco - contado_);
  } else {
    entorno_.progreso->restar_hecho(contado_ - en_disco);
  }
  contado_ = en_disco;
}

void TrabajoDeBajada::pedir() {
  contar(retenido_);
  decision_ = Decision::pendiente;
  cancelado_ = excedido_ = fallo_de_fichero_ = pausada_ = false;
  corte_.reset();

  auto peticion = PeticionHttp::preparar(entorno_.ejecucion->cliente, bajada_.direccion);
  if (!peticion) {
    fallar_intento(texto_sin_conexion(peticion.error()));
    return;
  }
  const std::uint64_t bytes = bajada_.fichero.bytes;
  if (retenido_ > 0 && retenido_ < bytes) peticion->anadir_cabecera("Range", "bytes=" + std::to_string(retenido_) + "-");
  peticion->al_ver_cabeza([this](const CabezaDeRespuesta& cabeza) { return decidir(cabeza.codigo_de_estado); });
  peticion->al_recibir([this](std::string_view trozo) { return recibir(trozo); });
  peticion_.emplace(std::move(*peticion));
  CURL* easy = peticion_->manejador();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(this));
  if (const CURLMcode r = curl_multi_add_handle(entorno_.multi, easy); r != CURLM_OK) {
    peticion_.reset();
    fallar_intento(texto_sin_conexion(curl_multi_strerror(r)));
    return;
  }
  en_multi_ = true;
  paso_ = Paso::transfiriendo;
}

TrabajoDeBajada::Decision TrabajoDeBajada::decision_para(long estado) const {
  const std::uint64_t bytes = bajada_.fichero.bytes;
  if (estado == 206 && retenido_ > 0 && retenido_ < bytes) return Decision::anexar;
  if (estado == 200 || (estado == 206 && retenido_ >= bytes)) return Decision::desde_cero;
  return Decision::no_deseada;
}

Seguir TrabajoDeBajada::decidir(long estado) {
  const Decision decision = decision_para(estado);
  if (decision != Decision::no_deseada && se_cancela()) {
    cancelado_ = true;
    return Seguir::no;
  }
  decision_ = decision;
  if (decision_ == Decision::no_deseada) return Seguir::no;
  if (decision_ == Decision::desde_cero) {
    // Nothing of this attempt is written yet: the partial file is emptied.
    contar(0);
    retenido_ = 0;
  }
  en_disco([this, d = decision_] { disco_abrir(d); });
  return Seguir::si;
}

// Only a head that `decidir` let through is followed by its body.
Seguir TrabajoDeBajada::recibir(std::string_view trozo) {
  if (se_cancela()) {
    cancelado_ = true;
    return Seguir::no;
  }
  if (fallo_de_fichero_) return Seguir::no;
  // Data past the object's size can only end as a damaged object; it is not
  // written (a server that never stops would fill the disk).
  if (trozo.size() > bajada_.fichero.bytes - retenido_) {
    excedido_ = true;
    return Seguir::no;
  }
  const std::size_t largo = trozo.size();
  while (!trozo.empty()) {
    if (!actual_.datos) {
      auto& libres = *entorno_.libres;
      if (libres.empty()) {
        actual_.datos = std::make_unique_for_overwrite<char[]>(largo_de_bufer);
      } else {
        actual_.datos = std::move(libres.back());
        libres.pop_back();
      }
      actual_.usado = 0;
      actual_.desde = Reloj::now();
    }
    const std::size_t n = std::min(largo_de_bufer - actual_.usado, trozo.size());
    std::memcpy(actual_.datos.get() + actual_.usado, trozo.data(), n);
    actual_.usado += n;
    trozo.remove_prefix(n);
    if (actual_.usado == largo_de_bufer) entregar();
  }
  retenido_ += largo;
  return Seguir::si;
}

void TrabajoDeBajada::entregar() {
  ++en_vuelo_;
  en_disco([this, bufer = std::exchange(actual_, {})]() mutable {
    const std::uint64_t antes = disco_.escrito;
    disco_escribir(bufer);
    disco_contar(antes);
    entorno_.buzon->publicar([this, datos = std::move(bufer.datos)]() mutable { devolver(std::move(datos)); });
  });
}

void TrabajoDeBajada::devolver(std::unique_ptr<char[]> datos) {
  --en_vuelo_;
  if (entorno_.libres->size() <= pausar_con) entorno_.libres->push_back(std::move(datos));
  if (pausada_ && en_vuelo_ <= reanudar_con && en_multi_) {
    pausada_ = false;
    // Going on may hand over data that libcurl held back, through `recibir`.
    if (peticion_->reanudar() != CURLE_OK) detener();
  }
}

void TrabajoDeBajada::regular() {
  if (!en_multi_ || pausada_ || en_vuelo_ < pausar_con) return;
  if (peticion_->pausar() == CURLE_OK) pausada_ = true;
}

void TrabajoDeBajada::sacar_del_multi() {
  if (!en_multi_) return;
  curl_multi_remove_handle(entorno_.multi, peticion_->manejador());
  en_multi_ = false;
  pausada_ = false;
}

void TrabajoDeBajada::detener() {
  sacar_del_multi();
  tras_transferencia(FalloDeEnvio{Etapa::detenida, {}});
}

void TrabajoDeBajada::al_terminar_transferencia(CURLcode resultado) {
  sacar_del_multi();
  tras_transferencia(peticion_->terminar(resultado));
}

bool TrabajoDeBajada::tomando_el_cuerpo() const {
  return decision_ == Decision::anexar || decision_ == Decision::desde_cero;
}

void TrabajoDeBajada::atender_cancelacion() {
  // A request still waiting for its head runs on: its answer decides the
  // attempt. Once a body that the job takes is on its way, the flag ends it.
  if (!en_multi_ || !se_cancela() || !tomando_el_cuerpo()) return;
  cancelado_ = true;
  detener();
}

void TrabajoDeBajada::tras_transferencia(std::optional<FalloDeEnvio> fallo_envio) {
  if (decision_ == Decision::pendiente && !cancelado_) {
    // `decidir` saw no head. Either none came (the request failed before
    // it), or the client ended the transfer at a head it refused without
    // showing it (a transfer coding it does not take, a redirection without
    // a usable target): that head, with its status, is decided on here.
    if (!peticion_->cabeza_recibida()) {
      fallar_intento(texto_sin_conexion(fallo_envio ? fallo_envio->descripcion : std::string()));
      return;
    }
    decidir(peticion_->codigo_de_estado());
  }
  // A body that is cut once the cancel flag is set ends the job as
  // cancelled, not as a failed attempt.
  if (fallo_envio && fallo_envio->etapa == Etapa::cuerpo && se_cancela() && tomando_el_cuerpo()) {
    cancelado_ = true;
  }
  if (cancelado_ && decision_ == Decision::pendiente) return terminar(fallo(texto_cancelado()));
  if (decision_ == Decision::no_deseada) {
    fallar_intento(texto_el_servidor_contesta(peticion_->codigo_de_estado()) + " a " + ruta_objeto_);
    return;
  }
  if (fallo_envio && fallo_envio->etapa == Etapa::cuerpo) corte_ = fallo_envio->descripcion;
  paso_ = Paso::vaciando;
  // Whether the whole body came, uncut and not cancelled (none of that
  // changes once the transfer has ended): then the last write is followed
  // in the same task by the rename, where the digest is right.
  const bool entero = !cancelado_ && !corte_ && !excedido_ && retenido_ == bajada_.fichero.bytes;
  en_disco([this, bufer = std::exchange(actual_, {}), entero]() mutable {
    const std::uint64_t antes = disco_.escrito;
    Vaciado vaciado = disco_vaciar(bufer);
    disco_contar(antes);
    vaciado.contado = std::exchange(disco_.contado, 0);
    if (entero && !vaciado.fallo && vaciado.sha256 == bajada_.fichero.sha256) vaciado.colocado = disco_colocar();
    entorno_.buzon->publicar([this, v = std::move(vaciado)]() mutable { al_vaciar(std::move(v)); });
  });
}

void TrabajoDeBajada::disco_contar(std::uint64_t antes) {
  const std::uint64_t escritos = disco_.escrito - antes;
  entorno_.progreso->sumar_hecho(escritos);
  disco_.contado += escritos;
}

void TrabajoDeBajada::al_vaciar(Vaciado vaciado) {
  peticion_.reset();  // its easy handle goes back to the client
  contado_ += vaciado.contado;
  using Clase = FalloDeFichero::Clase;
  auto clase = [&](Clase c) { return vaciado.fallo && vaciado.fallo->clase == c; };
  if (clase(Clase::abrir) || clase(Clase::escribir)) return terminar(fallo(std::move(vaciado.fallo->texto)));
  if (cancelado_) return terminar(fallo(texto_cancelado()));
  if (vaciado.fallo) return terminar(fallo(std::move(vaciado.fallo->texto)));
  if (corte_ && !excedido_) return fallar_intento(texto_descarga_cortada(*corte_));

  const bool correcto = !excedido_ && retenido_ == bajada_.fichero.bytes && vaciado.sha256 == bajada_.fichero.sha256;
  paso_ = Paso::colocando;
  const auto colocado = [this](std::optional<std::string> error) {
    if (error) return terminar(fallo(std::move(*error)));
    entorno_.progreso->sumar_fichero();
    terminar({});
  };
  if (correcto && vaciado.colocado) return colocado(std::move(*vaciado.colocado));  // renamed with the last write
  if (correcto) {
    en_disco([this, colocado] {
      entorno_.buzon->publicar([colocado, error = disco_colocar()]() mutable { colocado(std::move(error)); });
    });
    return;
  }
  en_disco([this] {
    // A failure is ignored: the next attempt starts from zero, which
    // replaces it.
    (void)borrar_entrada_en({disco_.parciales, hoja_parcial_.c_str()});
    entorno_.buzon->publicar([this] {
      contar(0);  // its bytes are gone from the disk
      fallar_intento(texto_ha_llegado_danado(bajada_.fichero.ruta));
    });
  });
}

void TrabajoDeBajada::fallar_intento(std::string texto) {
  peticion_.reset();
  // What the partial file holds stays counted: the next attempt's scan reads
  // it again and resumes from it.
  retenido_ = 0;
  ultimo_error_ = std::move(texto);
  if (++intento_ == intentos) {
    terminar(fallo(texto_no_se_ha_podido_bajar(bajada_.fichero.ruta, ultimo_error_)));
    return;
  }
  empezar_intento();
}

void TrabajoDeBajada::terminar(Resultado<void> resultado) {
  if (paso_ == Paso::terminado) return;  // a job ends once, and is let go once
  sacar_del_multi();
  peticion_.reset();
  resultado_ = std::move(resultado);
  paso_ = Paso::terminado;
  // Jobs that have ended hold no descriptor: a list of many objects would
  // otherwise run out of them. That is the job's last task: every message
  // of its earlier tasks is posted before the one that lets it go, so once
  // the loop runs that one, nothing of the job is left to run and the job
  // may be destroyed (a list of many objects holds only those in flight).
  en_disco([this] {
    // An object in place goes to the flush with the folder it lies in.
    if (resultado_ && entorno_.asentar) {
      entorno_.asentar(bajada_.fichero.ruta, std::move(disco_.padre), hoja_.string());
    }
    disco_cerrar_carpetas();
    entorno_.buzon->publicar([this] { entorno_.soltables->push_back(this); });
  });
  entorno_.acabados->push_back(this);
}

}  // namespace tovira::instalar::detalle
