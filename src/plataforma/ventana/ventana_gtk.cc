// The window `principal`: created from its settings, and the window
// operations that the core may ask for from any thread.
#include <gdk/gdkx.h>

#include <cmath>
#include <cstdio>

#include "plataforma/ventana/detalle/nucleo.h"

namespace tovira::plataforma::escritorio::detalle {
namespace {

// Rounds to the nearest integer, with halves going away from zero: 799.5 gives 800.
int pixeles(double medida) { return static_cast<int>(std::lround(medida)); }

// The rule matches the widget name "principal" that crear_ventana sets. Alpha 0–255 is scaled to
// 0–1 with three decimals, so 128 gives 0.502. When the CSS fails to load, no provider is added.
void dar_fondo(GtkWidget* ventana, const configuracion::Color& c) {
  char css[160];
  std::snprintf(css, sizeof css, "window#principal { background-color: rgba(%u,%u,%u,%.3f); }",
                static_cast<unsigned>(c.rojo), static_cast<unsigned>(c.verde), static_cast<unsigned>(c.azul),
                c.alfa / 255.0);
  GtkCssProvider* proveedor = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(proveedor, css, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(ventana), GTK_STYLE_PROVIDER(proveedor),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(proveedor);
}

// Clears the core's pointers so that queued window operations and late page answers find no window
// or view and are dropped. It then marks the window dead and ends the GTK main loop.
void al_destruir(GtkWidget*, gpointer dato) {
  auto* nucleo = static_cast<AplicacionGtk::Nucleo*>(dato);
  nucleo->ventana = nullptr;
  nucleo->vista = nullptr;
  nucleo->pagina_lista = false;
  nucleo->ventana_viva.store(false);
  gtk_main_quit();
}

// Focus requests carry the X server's current time, so that a window manager
// that prevents focus stealing sees a fresh request, not an old one.
guint32 hora_del_servidor(GtkWidget* ventana) {
  // On a backend other than X11, or before the window is realized, GDK_CURRENT_TIME is used
  // instead.
  GdkWindow* gdk = gtk_widget_get_window(ventana);
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
  return GDK_CURRENT_TIME;
}

enum class Operacion { minimizar, desminimizar, mostrar, enfocar };

// The handle given to the core holds only a weak pointer, so it does not keep the core alive, and
// every operation is posted to the main thread.
class VentanaGtk final : public Ventana {
 public:
  explicit VentanaGtk(std::weak_ptr<AplicacionGtk::Nucleo> nucleo) : nucleo_(std::move(nucleo)) {}

  void minimizar() override { pedir(Operacion::minimizar); }
  void desminimizar() override { pedir(Operacion::desminimizar); }
  void mostrar() override { pedir(Operacion::mostrar); }
  void enfocar() override { pedir(Operacion::enfocar); }

 private:
  // The task copies the weak pointer and runs later. If the core has ended or its window has been
  // destroyed, the request is dropped without effect.
  void pedir(Operacion op) {
    en_hilo_principal([nucleo = nucleo_, op] {
      auto n = nucleo.lock();
      if (!n || n->ventana == nullptr) return;
      GtkWindow* v = GTK_WINDOW(n->ventana);
      switch (op) {
        case Operacion::minimizar: gtk_window_iconify(v); break;
        case Operacion::desminimizar: gtk_window_deiconify(v); break;
        case Operacion::mostrar: gtk_widget_show(n->ventana); break;
        case Operacion::enfocar: gtk_window_present_with_time(v, hora_del_servidor(n->ventana)); break;
      }
    });
  }

  std::weak_ptr<AplicacionGtk::Nucleo> nucleo_;
};

}  // namespace

// The task is copied to the heap so that it outlives the caller. It runs once (G_SOURCE_REMOVE),
// and the destroy notify frees it afterwards. With a null context GLib uses the default main
// context, and runs the task at once when the calling thread already owns that context.
void en_hilo_principal(std::function<void()> trabajo) {
  auto* caja = new std::function<void()>(std::move(trabajo));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer dato) -> gboolean {
        (*static_cast<std::function<void()>*>(dato))();
        return G_SOURCE_REMOVE;
      },
      caja, [](gpointer dato) { delete static_cast<std::function<void()>*>(dato); });
}

// Builds the window without showing it. `nucleo` is passed raw to the destroy handler, so it must
// outlive the widget.
GtkWidget* crear_ventana(AplicacionGtk::Nucleo& nucleo, const configuracion::AjustesDeVentana& a) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* v = GTK_WINDOW(widget);
  gtk_widget_set_name(widget, "principal");
  gtk_window_set_title(v, a.titulo.c_str());
  gtk_window_set_default_size(v, pixeles(a.tamano.ancho), pixeles(a.tamano.alto));
  GdkGeometry limites{};
  int pistas = 0;
  if (a.tamano_minimo) {
    limites.min_width = pixeles(a.tamano_minimo->ancho);
    limites.min_height = pixeles(a.tamano_minimo->alto);
    pistas |= GDK_HINT_MIN_SIZE;
  }
  if (a.tamano_maximo) {
    limites.max_width = pixeles(a.tamano_maximo->ancho);
    limites.max_height = pixeles(a.tamano_maximo->alto);
    pistas |= GDK_HINT_MAX_SIZE;
  }
  // Geometry hints are set only when a minimum or a maximum size is configured.
  if (pistas != 0) gtk_window_set_geometry_hints(v, nullptr, &limites, static_cast<GdkWindowHints>(pistas));
  // An explicit position takes precedence over centering.
  if (a.posicion) {
    gtk_window_move(v, pixeles(a.posicion->x), pixeles(a.posicion->y));
  } else if (a.centrada) {
    gtk_window_set_position(v, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_decorated(v, a.decoraciones);
  gtk_window_set_resizable(v, a.redimensionable);
  gtk_window_set_deletable(v, a.cerrable);
  gtk_window_set_accept_focus(v, a.enfocable);
  gtk_window_set_focus_on_map(v, a.enfocada);
  gtk_window_set_keep_above(v, a.siempre_encima);
  gtk_window_set_keep_below(v, a.siempre_debajo);
  gtk_window_set_skip_taskbar_hint(v, !a.en_barra_de_tareas);
  if (a.transparente) {
    // When the screen offers no RGBA visual, transparency is not applied, and the background is
    // still set below.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, visual);
      gtk_widget_set_app_paintable(widget, TRUE);
    }
  }
  dar_fondo(widget, a.fondo);
  if (a.maximizada) gtk_window_maximize(v);
  if (a.pantalla_completa) gtk_window_fullscreen(v);
  g_signal_connect(widget, "destroy", G_CALLBACK(al_destruir), &nucleo);
  return widget;
}

std::shared_ptr<Ventana> manejador_de_ventana(std::weak_ptr<AplicacionGtk::Nucleo> nucleo) {
  return std::make_shared<VentanaGtk>(std::move(nucleo));
}

}  // namespace tovira::plataforma::escritorio::detalle
