// ver_addons, instalar_addon, quitar_addon and abrir_carpeta_addons: the
// add-on manager as the page sees it.
#include <system_error>

#include "addons/borrar.h"
#include "comun/texto.h"
#include "addons/catalogo_addons.h"
#include "addons/instalados.h"
#include "addons/poner.h"
#include "addons/registro.h"
#include "lanzador/ordenes.h"
#include "plataforma/procesos.h"

namespace tovira {

const esquema::Estructura& esquema_de(const VistaAddons*) {
  using esquema::requerido;
  static const esquema::Estructura e("VistaAddons", {
      requerido<&VistaAddons::carpeta>("carpeta"),
      requerido<&VistaAddons::catalogo>("catalogo"),
      requerido<&VistaAddons::instalados>("instalados"),
      requerido<&VistaAddons::error>("error"),
  });
  return e;
}

Resultado<std::string> orden_ver_addons(Mando& m) {
  const std::filesystem::path docs = TOVIRA_INTENTAR(carpeta_documentos(ServicioDeCarpetas::ventana));
  VistaAddons vista{.carpeta = texto_de_ruta(docs / carpeta_de_addons)};
  // The folder is scanned before the catalogue is fetched.
  vista.instalados = addons_instalados(docs);
  auto catalogo = bajar_catalogo_addons(m.est.cliente, m.est.url_addons);
  if (catalogo) {
    if (auto comprobado = comprobar_catalogo_addons(*catalogo); !comprobado) {
      vista.error = std::move(comprobado).error();
    }
  } else {
    vista.error = std::move(catalogo).error();
  }
  if (!vista.error) {
    // An entry that may not be installed is left out without a word.
    for (AddonPublicado& a : catalogo->addons) {
      if (validar_addon(a)) vista.catalogo.push_back(std::move(a));
    }
  }
  return escribir_compacto(vista);
}

Resultado<std::string> orden_instalar_addon(Mando& m, const std::string& nombre) {
  const std::filesystem::path docs = TOVIRA_INTENTAR(carpeta_documentos(ServicioDeCarpetas::ventana));
  const std::string version = TOVIRA_INTENTAR(poner_addon(m.est.cliente, m.est.url_addons, docs, nombre, m.addons));
  return escribir_compacto(version);
}

Resultado<std::string> orden_quitar_addon(Mando&, const std::string& nombre) {
  const std::filesystem::path docs = TOVIRA_INTENTAR(carpeta_documentos(ServicioDeCarpetas::ventana));
  // No name rule here: only a name the registry lists is acted on.
  TOVIRA_ASEGURAR(borrar_addon(docs, nombre));
  return respuesta_nula();
}

Resultado<std::string> orden_abrir_carpeta_addons(Mando&) {
  const std::filesystem::path docs = TOVIRA_INTENTAR(carpeta_documentos(ServicioDeCarpetas::ventana));
  return crear_y_abrir_carpeta(docs / carpeta_de_addons);
}

}  // namespace tovira
