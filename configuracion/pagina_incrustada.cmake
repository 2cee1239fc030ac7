# tovira_pagina_incrustada(<salida.cc> CARPETA <folder> FUNCION <ns::name> [GUION <key>])
#
# Generates <salida.cc>, which defines `RecursosDePagina <ns::name>()` holding
# every file of <folder> (hidden files aside) as one Brotli stream keyed "/" +
# its relative path, with the SHA-256 of the file keyed <key> (default
# "/app.js") as the policy's script hash. A file added, changed or removed in
# <folder> regenerates the table on the next build.
function(tovira_pagina_incrustada salida)
  cmake_parse_arguments(P "" "CARPETA;FUNCION;GUION" "" ${ARGN})
  if(NOT P_GUION)
    set(P_GUION /app.js)
  endif()
  file(GLOB_RECURSE ficheros CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${P_CARPETA} ${P_CARPETA}/*)
  list(FILTER ficheros EXCLUDE REGEX "(^|/)\\.")
  # Licence texts travel beside the fonts in the source tree; they are not page files.
  list(FILTER ficheros EXCLUDE REGEX "\\.txt$")
  list(SORT ficheros)
  get_filename_component(base ${salida} NAME_WE)
  set(carpeta_flujos ${CMAKE_CURRENT_BINARY_DIR}/${base}_flujos)
  set(argumentos)
  set(flujos)
  foreach(relativa IN LISTS ficheros)
    set(flujo ${carpeta_flujos}/${relativa}.br)
    get_filename_component(carpeta_flujo ${flujo} DIRECTORY)
    add_custom_command(OUTPUT ${flujo}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${carpeta_flujo}
      COMMAND ${TOVIRA_BROTLI} --quality=11 --lgwin=22 --force --no-copy-stat --output=${flujo} ${P_CARPETA}/${relativa}
      DEPENDS ${P_CARPETA}/${relativa}
      COMMENT "brotli ${relativa}"
      VERBATIM)
    list(APPEND argumentos /${relativa} ${P_CARPETA}/${relativa} ${flujo})
    list(APPEND flujos ${flujo})
  endforeach()
  add_custom_command(OUTPUT ${salida}
    COMMAND generar_pagina --salida ${salida} --funcion ${P_FUNCION} --guion ${P_GUION} ${argumentos}
    DEPENDS generar_pagina ${flujos}
    COMMENT "tabla de la página ${base}"
    VERBATIM)
endfunction()
