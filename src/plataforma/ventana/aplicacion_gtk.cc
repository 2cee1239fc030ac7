/*
 * Runs the GTK and WebKit shell. `ejecutar` claims the single-instance facility before touching
 * the display and returns 0 in a second copy. Otherwise it initialises GTK, builds the window and
 * web view, loads the page, and watches the listening socket for later copies. Each accepted copy
 * becomes an `EntregaQueLlega` that is read piece by piece on the main loop, under a read source
 * and a timeout source that remove each other. `emitir` posts events to the main thread through a
 * weak pointer to the shared nucleus, and fails once `gtk_main` has returned.
 */
#include "plataforma/ventana/aplicacion_gtk.h"

#include <glib-unix.h>

#include <cstdio>

#include "plataforma/ventana/detalle/nucleo.h"

namespace tovira::plataforma::escritorio {
namespace {

// Exit code given whenever the application cannot be built.
constexpr int codigo_de_fallo = 101;

// The message is flushed at once, since the caller ends the process with the returned code right
// after.
int no_se_puede_abrir(const AplicacionGtk::Nucleo& nucleo, const std::string& causa) {
  std::fprintf(stderr, "no se ha podido abrir %s: %s\n",
               nucleo.contexto.configuracion.identidad.nombre_del_producto.c_str(), causa.c_str());
  std::fflush(stderr);
  return codigo_de_fallo;
}

// A hand-over being read on the main loop: a piece at each readable moment,
// dropped when it is not whole within the hand-over's time.
struct EntregaQueLlega {
  AplicacionGtk::Nucleo* nucleo;
  EntregaEnCamino camino;
  // Source ids, set just after the object is made. Whichever callback ends first removes the other
  // source before freeing the object.
  guint lectura = 0;
  guint plazo = 0;
};

constexpr guint plazo_de_entrega_ms = 2000;

// While the piece reads `sigue` the source stays. On `lista` or `mala` the timeout is removed and
// the object freed, and a bad hand-over is dropped without a word; only a whole one reaches
// `otra_instancia`.
gboolean al_leer_entrega(gint, GIOCondition, gpointer dato) {
  auto* llega = static_cast<EntregaQueLlega*>(dato);
  const EntregaEnCamino::Paso paso = llega->camino.leer();
  if (paso == EntregaEnCamino::Paso::sigue) return G_SOURCE_CONTINUE;
  g_source_remove(llega->plazo);
  if (paso == EntregaEnCamino::Paso::lista && llega->nucleo->otra_instancia) {
    Entrega entrega = llega->camino.tomar();
    llega->nucleo->otra_instancia(*llega->nucleo->aplicacion, std::move(entrega.argumentos),
                                  std::move(entrega.carpeta));
  }
  delete llega;
  return G_SOURCE_REMOVE;
}

// The hand-over was not whole within 2000 ms. Returning `G_SOURCE_REMOVE` ends this timeout
// itself, so neither callback can run on the freed object.
gboolean al_vencer_entrega(gpointer dato) {
  auto* llega = static_cast<EntregaQueLlega*>(dato);
  g_source_remove(llega->lectura);
  delete llega;
  return G_SOURCE_REMOVE;
}

gboolean al_conectar_otra_copia(gint, GIOCondition, gpointer dato) {
  auto* nucleo = static_cast<AplicacionGtk::Nucleo*>(dato);
  // Drains every pending connection, since the loop stops only when `aceptar` gives nothing; each
  // one gets its own reader and deadline.
  while (auto camino = nucleo->instancia->aceptar()) {
    auto* llega = new EntregaQueLlega{nucleo, std::move(*camino)};
    llega->lectura = g_unix_fd_add(llega->camino.descriptor(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   al_leer_entrega, llega);
    llega->plazo = g_timeout_add(plazo_de_entrega_ms, al_vencer_entrega, llega);
  }
  return G_SOURCE_CONTINUE;
}

void dar_icono_por_defecto(const configuracion::ImagenRgba& icono) {
  // Pixels must be tightly packed RGBA; a 32×32 icon needs exactly 4096 bytes, else no default
  // icon is set.
  if (icono.ancho == 0 || icono.alto == 0 ||
      icono.pixeles.size() != static_cast<std::size_t>(icono.ancho) * icono.alto * 4) {
    return;
  }
  GBytes* bytes = g_bytes_new(icono.pixeles.data(), icono.pixeles.size());
  GdkPixbuf* imagen = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icono.ancho),
                                                static_cast<int>(icono.alto), static_cast<int>(icono.ancho) * 4);
  g_bytes_unref(bytes);
  if (imagen == nullptr) return;
  gtk_window_set_default_icon(imagen);
  g_object_unref(imagen);
}

}  // namespace

AplicacionGtk::AplicacionGtk() : nucleo_(std::make_shared<Nucleo>()) { nucleo_->aplicacion = this; }

AplicacionGtk::~AplicacionGtk() = default;

Resultado<void> AplicacionGtk::emitir(std::string_view nombre, std::string carga_json) {
  // Checked before posting; work posted earlier holds only a weak pointer and delivers nothing
  // once the nucleus is gone.
  if (nucleo_->terminado.load()) return fallo("la aplicación ha terminado");
  detalle::en_hilo_principal([nucleo = std::weak_ptr<Nucleo>(nucleo_), nombre = std::string(nombre),
                              carga = std::move(carga_json)]() mutable {
    if (auto n = nucleo.lock()) detalle::entregar_evento(*n, std::move(nombre), std::move(carga));
  });
  return {};
}

std::shared_ptr<Ventana> AplicacionGtk::ventana(std::string_view etiqueta) {
  // Only `principal` is known, and only after it has been built.
  if (etiqueta != permisos::ventana_principal || !nucleo_->ventana_viva.load()) return nullptr;
  return detalle::manejador_de_ventana(nucleo_);
}

int AplicacionGtk::ejecutar(configuracion::ContextoGenerado contexto, Despachador despachar,
                        OtraInstancia otra_instancia, const std::function<void()>& al_ser_la_unica) {
  Nucleo& n = *nucleo_;
  n.contexto = std::move(contexto);
  n.despachar = std::move(despachar);
  n.otra_instancia = std::move(otra_instancia);
  const configuracion::Configuracion& conf = n.contexto.configuracion;
  if (conf.ventanas.empty() || !n.contexto.ficheros) return no_se_puede_abrir(n, "el contexto no trae ventana");

  // The single-instance facility comes first: a second copy hands over and
  // ends before it touches the display.
  auto instancia = InstanciaUnica::reclamar(conf.identidad.identificador, entrega_de_este_proceso());
  if (!instancia) return no_se_puede_abrir(n, instancia.error());
  // The running copy has this start; nothing here touched GTK.
  if (instancia->papel() == Papel::segunda) return 0;
  n.instancia.emplace(std::move(*instancia));
  if (al_ser_la_unica) al_ser_la_unica();

  g_set_prgname(conf.identidad.identificador.c_str());
  g_set_application_name(conf.identidad.nombre_del_producto.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return no_se_puede_abrir(n, "no hay pantalla a la que conectarse");
  if (n.contexto.icono) dar_icono_por_defecto(*n.contexto.icono);

  const configuracion::AjustesDeVentana& ajustes = conf.ventanas.front();
  n.ventana = detalle::crear_ventana(n, ajustes);
  n.vista = detalle::crear_vista(n, ajustes);
  gtk_container_add(GTK_CONTAINER(n.ventana), GTK_WIDGET(n.vista));
  // Set once the view is in the window, so handles from `ventana` refer to a built widget.
  n.ventana_viva.store(true);
  const std::string direccion = std::string(configuracion::origen_de_pagina) + "/" + ajustes.direccion;
  webkit_web_view_load_uri(n.vista, direccion.c_str());
  // The watch gets a plain pointer to the nucleus, so it is removed before the instance goes after
  // the loop.
  guint vigilancia = g_unix_fd_add(n.instancia->descriptor(), G_IO_IN, al_conectar_otra_copia, &n);
  if (ajustes.visible) {
    gtk_widget_show_all(n.ventana);
    if (ajustes.enfocada) gtk_window_present(GTK_WINDOW(n.ventana));
  }

  gtk_main();

  g_source_remove(vigilancia);
  // Set before the instance is dropped, so `emitir` refuses from now on; the reset then removes
  // the socket name while the lock is still held.
  n.terminado.store(true);
  n.instancia.reset();
  return 0;
}

}  // namespace tovira::plataforma::escritorio
