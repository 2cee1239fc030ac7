// The web view of `principal`: the page served from memory under the page
// scheme, the bridge's scripts and its message channel, the admission of
// every call, the shell's own event service and the delivery of events.
#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>

#include "plataforma/ventana/detalle/nucleo.h"
#include "plataforma/ventana/pagina.h"

namespace tovira::plataforma::escritorio::detalle {
namespace {

using Json = nlohmann::json;

// Events the page has not taken yet are kept up to this many (the oldest go).
constexpr std::size_t eventos_maximos = 512;

std::string cadena_js(std::string_view texto) {
  return Json(std::string(texto)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

void al_pedir_fichero(WebKitURISchemeRequest* peticion, gpointer dato) {
  auto* nucleo = static_cast<AplicacionGtk::Nucleo*>(dato);
  // A null address is treated as empty, which ruta_de_peticion turns into "index.html".
  const char* direccion = webkit_uri_scheme_request_get_uri(peticion);
  RespuestaDePagina r = responder_pagina(*nucleo->contexto.ficheros, nucleo->contexto.configuracion.politica,
                                         direccion != nullptr ? direccion : "",
                                         configuracion::origen_de_pagina);
  // The local references to bytes, stream and response are released once the request has been
  // finished with the response.
  GBytes* bytes = g_bytes_new(r.cuerpo.data(), r.cuerpo.size());
  GInputStream* flujo = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* respuesta =
      webkit_uri_scheme_response_new(flujo, static_cast<gint64>(r.cuerpo.size()));
  webkit_uri_scheme_response_set_status(respuesta, static_cast<guint>(r.estado), nullptr);
  webkit_uri_scheme_response_set_content_type(respuesta, r.tipo.c_str());
  SoupMessageHeaders* cabeceras = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const CabeceraHttp& c : r.cabeceras) soup_message_headers_append(cabeceras, c.nombre.c_str(), c.valor.c_str());
  webkit_uri_scheme_response_set_http_headers(respuesta, cabeceras);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(peticion, respuesta);
  g_object_unref(respuesta);
  g_object_unref(flujo);
  g_bytes_unref(bytes);
}

// One call of the page waiting for its answer. Released on the main thread.
struct Pendiente {
  std::weak_ptr<AplicacionGtk::Nucleo> nucleo;
  WebKitScriptMessageReply* respuesta;
  JSCContext* contexto;
  // Takes its own references on the reply and the JavaScript context so that both outlive the
  // signal handler; the destructor releases them.
  Pendiente(std::weak_ptr<AplicacionGtk::Nucleo> n, WebKitScriptMessageReply* r, JSCContext* c)
      : nucleo(std::move(n)), respuesta(webkit_script_message_reply_ref(r)), contexto(JSC_CONTEXT(g_object_ref(c))) {}
  // Copying is deleted so that the references are never released twice.
  Pendiente(const Pendiente&) = delete;
  Pendiente& operator=(const Pendiente&) = delete;
  ~Pendiente() {
    webkit_script_message_reply_unref(respuesta);
    g_object_unref(contexto);
  }
};

// The answer travels as JSON text, which the bridge parses: the reply channel
// itself does not keep the order of object members.
// An answer that comes after the page is gone is dropped.
Respuesta respuesta_para(AplicacionGtk::Nucleo& nucleo, WebKitScriptMessageReply* reply, JSCContext* contexto) {
  // The shared Pendiente is kept by every copy of the Respuesta and released with the last one.
  // shared_from_this requires the core to be owned by a shared_ptr already.
  auto pendiente = std::make_shared<Pendiente>(nucleo.shared_from_this(), reply, contexto);
  return Respuesta([pendiente](Desenlace desenlace, std::string texto) mutable {
    // The outcome may be reported from any thread, so the reply is built on the main thread, where
    // the WebKit objects are used.
    en_hilo_principal([p = std::move(pendiente), desenlace, texto = std::move(texto)] {
      auto n = p->nucleo.lock();
      if (!n || n->vista == nullptr) return;
      if (desenlace == Desenlace::resuelta) {
        JSCValue* valor = jsc_value_new_string(p->contexto, texto.c_str());
        webkit_script_message_reply_return_value(p->respuesta, valor);
        g_object_unref(valor);
      } else {
        webkit_script_message_reply_return_error_message(p->respuesta, texto.c_str());
      }
    });
  });
}

// The shell's own event service; every other admitted built-in command is
// answered with a refusal, so that no call is left without an answer.
void servir(AplicacionGtk::Nucleo& nucleo, std::string_view orden, const Json& argumentos, const Respuesta& r) {
  // `evento` is looked up once, but only the listen branch uses it.
  const Json* evento = argumentos.is_object() && argumentos.contains("event") ? &argumentos["event"] : nullptr;
  if (orden == "plugin:event|listen") {
    const Json* id = argumentos.is_object() && argumentos.contains("handler") ? &argumentos["handler"] : nullptr;
    if (evento == nullptr || !evento->is_string() || id == nullptr || !id->is_number_unsigned()) {
      r.rechazar("plugin:event|listen necesita «event» (texto) y «handler» (número)");
      return;
    }
    // Registering the same handler number again replaces its event name. The answer is that number
    // as JSON text.
    nucleo.oyentes[id->get<std::uint64_t>()] = evento->get<std::string>();
    r.resolver(id->dump());
    return;
  }
  if (orden == "plugin:event|unlisten") {
    const Json* id = argumentos.is_object() && argumentos.contains("eventId") ? &argumentos["eventId"] : nullptr;
    // A missing, non-numeric or unknown eventId is ignored, and the call still resolves to null.
    if (id != nullptr && id->is_number_unsigned()) nucleo.oyentes.erase(id->get<std::uint64_t>());
    r.resolver("null");
    return;
  }
  r.rechazar(permisos::texto_no_servida(orden));
}

// The Respuesta is made first so that every path below answers the call. Returning TRUE tells
// WebKit that the handler takes care of the reply.
gboolean al_recibir_mensaje(WebKitUserContentManager*, JSCValue* valor, WebKitScriptMessageReply* reply,
                            gpointer dato) {
  auto* nucleo = static_cast<AplicacionGtk::Nucleo*>(dato);
  Respuesta respuesta = respuesta_para(*nucleo, reply, jsc_value_get_context(valor));
  Json mensaje = Json::value_t::discarded;
  if (jsc_value_is_string(valor)) {
    char* texto = jsc_value_to_string(valor);
    // Parsing without exceptions yields a discarded value on bad input, and a non-string message
    // also stays discarded; both are rejected below.
    mensaje = Json::parse(texto, nullptr, false);
    g_free(texto);
  }
  if (!mensaje.is_object() || !mensaje.contains("orden") || !mensaje["orden"].is_string()) {
    respuesta.rechazar("el puente ha mandado un mensaje que no se entiende");
    return TRUE;
  }
  const std::string orden = mensaje["orden"].get<std::string>();
  // A message without "argumentos" is treated as having an empty object.
  const Json argumentos = mensaje.contains("argumentos") ? mensaje["argumentos"] : Json::object();

  const char* uri = nucleo->vista != nullptr ? webkit_web_view_get_uri(nucleo->vista) : nullptr;
  const std::string direccion = uri != nullptr ? uri : "";
  // The first configured window's label is used as both labels of the call, so at least one window
  // must be configured.
  const std::string& etiqueta = nucleo->contexto.configuracion.ventanas.front().etiqueta;
  auto admision = permisos::admitir_orden(
      nucleo->contexto.permisos,
      permisos::Llamada{orden, etiqueta, etiqueta,
                        permisos::origen_de(direccion, configuracion::origen_de_pagina), direccion});
  if (!admision) {
    respuesta.rechazar(admision.error());
    return TRUE;
  }
  // Admitted built-in commands are answered here and never reach the dispatcher.
  if (admision->destino == permisos::Destino::servicio) {
    servir(*nucleo, orden, argumentos, respuesta);
    return TRUE;
  }
  if (!nucleo->despachar) {
    respuesta.rechazar(orden_no_encontrada(orden));
    return TRUE;
  }
  // The arguments are serialized again with invalid UTF-8 replaced, and an exception from the
  // dispatcher becomes a rejection.
  try {
    nucleo->despachar(orden, argumentos.dump(-1, ' ', false, Json::error_handler_t::replace), respuesta);
  } catch (const std::exception& e) {
    respuesta.rechazar(e.what());
  }
  return TRUE;
}

void al_cambiar_carga(WebKitWebView*, WebKitLoadEvent evento, gpointer dato) {
  auto* nucleo = static_cast<AplicacionGtk::Nucleo*>(dato);
  // A new load makes the page not ready and forgets its listeners, since the new page registers
  // its own.
  if (evento == WEBKIT_LOAD_STARTED) {
    nucleo->pagina_lista = false;
    nucleo->oyentes.clear();
  } else if (evento == WEBKIT_LOAD_FINISHED) {
    nucleo->pagina_lista = true;
    // The queue is moved out and cleared first, so entregar_evento, now seeing a ready page,
    // evaluates each event at once in arrival order instead of queueing it again.
    auto espera = std::move(nucleo->eventos_en_espera);
    nucleo->eventos_en_espera.clear();
    for (auto& [nombre, carga] : espera) entregar_evento(*nucleo, std::move(nombre), std::move(carga));
  }
}

// The window shows only the page's own origin: navigations elsewhere (a link,
// a dropped file) and new windows are refused; the page opens web pages
// through the launcher's commands.
gboolean al_decidir(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType tipo, gpointer) {
  // New windows are always refused.
  if (tipo == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (tipo == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* accion =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* peticion = webkit_navigation_action_get_request(accion);
    const char* uri = webkit_uri_request_get_uri(peticion);
    // A navigation whose address is missing or outside the local origin is ignored.
    if (uri == nullptr ||
        permisos::origen_de(uri, configuracion::origen_de_pagina) != permisos::Origen::local) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves every other decision, such as responses, to WebKit's default handling.
  return FALSE;
}

// A page whose web process ended is loaded again rather than left blank.
void al_terminar_proceso(WebKitWebView* vista, WebKitWebProcessTerminationReason, gpointer) {
  webkit_web_view_reload(vista);
}

}  // namespace

// Until there is a view with a ready page, events are queued. At 512 queued the oldest is dropped
// before adding, so the queue never exceeds that size.
void entregar_evento(AplicacionGtk::Nucleo& nucleo, std::string nombre, std::string carga) {
  if (nucleo.vista == nullptr || !nucleo.pagina_lista) {
    if (nucleo.eventos_en_espera.size() >= eventos_maximos) nucleo.eventos_en_espera.pop_front();
    nucleo.eventos_en_espera.emplace_back(std::move(nombre), std::move(carga));
    return;
  }
  // The call is guarded by the channel object's existence, so a page without the bridge does not
  // throw. Name and payload are passed as escaped string literals, and the script's result is
  // ignored.
  const std::string guion = "window." + std::string(configuracion::canal_del_puente) + "&&window." +
                            std::string(configuracion::canal_del_puente) + ".__recibir(" + cadena_js(nombre) +
                            "," + cadena_js(carga) + ")";
  webkit_web_view_evaluate_javascript(nucleo.vista, guion.c_str(), static_cast<gssize>(guion.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Each view gets its own sandboxed web context. The page scheme is registered with
// al_pedir_fichero and marked secure. `nucleo` is passed raw to every callback, so it must outlive
// the view.
WebKitWebView* crear_vista(AplicacionGtk::Nucleo& nucleo, const configuracion::AjustesDeVentana& ajustes) {
  WebKitWebContext* contexto = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(contexto, TRUE);
  const std::string esquema(configuracion::esquema_de_pagina);
  webkit_web_context_register_uri_scheme(contexto, esquema.c_str(), al_pedir_fichero, &nucleo, nullptr);
  WebKitSecurityManager* seguridad = webkit_web_context_get_security_manager(contexto);
  webkit_security_manager_register_uri_scheme_as_secure(seguridad, esquema.c_str());

  WebKitUserContentManager* contenido = webkit_user_content_manager_new();
  // Bridge scripts are added only when the global object is enabled, and then at document start in
  // the top frame only.
  if (nucleo.contexto.configuracion.objeto_global == configuracion::ObjetoGlobal::si) {
    for (const std::string& fuente : nucleo.contexto.guiones_del_puente) {
      WebKitUserScript* guion =
          webkit_user_script_new(fuente.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(contenido, guion);
      webkit_user_script_unref(guion);
    }
  }
  const std::string canal(configuracion::canal_del_puente);
  // The handler is connected to the detailed signal for this channel before the channel is
  // registered, so no message arrives unheard.
  g_signal_connect(contenido, ("script-message-with-reply-received::" + canal).c_str(),
                   G_CALLBACK(al_recibir_mensaje), &nucleo);
  webkit_user_content_manager_register_script_message_handler_with_reply(contenido, canal.c_str(), nullptr);

  auto* vista = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexto, "user-content-manager", contenido, nullptr));
  g_object_unref(contenido);
  g_object_unref(contexto);  // the view keeps both

  const configuracion::Color& c = ajustes.fondo;
  // The view's background uses the same color as the window's CSS background, with each 0–255
  // component scaled to 0–1.
  GdkRGBA fondo{c.rojo / 255.0, c.verde / 255.0, c.azul / 255.0, c.alfa / 255.0};
  webkit_web_view_set_background_color(vista, &fondo);
  g_signal_connect(vista, "load-changed", G_CALLBACK(al_cambiar_carga), &nucleo);
  g_signal_connect(vista, "decide-policy", G_CALLBACK(al_decidir), &nucleo);
  g_signal_connect(vista, "web-process-terminated", G_CALLBACK(al_terminar_proceso), &nucleo);
  return vista;
}

}  // namespace tovira::plataforma::escritorio::detalle
