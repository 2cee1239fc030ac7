# Settings given to every target once they all exist (the top level includes
# this file last): the test programs' optimisation and debug information, and
# the precompiled headers.
#
# Every source parses the same heavy headers (the standard library,
# nlohmann/json through documentos/json_lector.h, GoogleTest in every test
# file); they are compiled once into a precompiled header that targets reuse:
# one for the product and its tools, one for the test programs (the same
# headers plus GoogleTest). A target reusing one compiles with the flags of the
# target that built it, but for include folders, warnings and definitions that
# none of these headers reads; where gcc finds a difference that matters it
# reads the headers themselves instead, and -Winvalid-pch says so: the GTK
# targets compile with -pthread, so they take no precompiled header.
#
# The test programs' own code is compiled without optimisation and with line
# tables only (-O0 -g1) in every build. What the tests test is the product's
# code, which keeps its build's level (-O2 plain, -O1 under a sanitizer); the
# sanitizers check every access of the test code as well, none folded away,
# and a failure's stack and a sanitizer's report keep their files and lines.
# Optimising GoogleTest's expansions is what made a test file cost 30 s
# plain and 70 s under AddressSanitizer; at -O0 they take 40 % and 50 % of
# that. The product's code reuses its own precompiled header in every build.
# With one, gcc 12 at -O2 inlines a little differently and then warns
# (-Warray-bounds, falsely) inside std::string on a temporary string joined
# with a literal: the product joins literals at compile time instead.
set(TOVIRA_PRUEBAS_DEPURAR -O0 -g1)

set(TOVIRA_CABECERAS_PRODUCTO
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional>
  <future> <map> <memory> <mutex> <optional> <set> <span> <sstream> <stdexcept>
  <string> <string_view> <system_error> <thread> <unordered_map> <unordered_set>
  <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(TOVIRA_CABECERAS_PRUEBAS ${TOVIRA_CABECERAS_PRODUCTO} <regex> <gtest/gtest.h>)

set(tovira_pch_vacio ${PROJECT_BINARY_DIR}/generado/pch_vacio.cc)
file(WRITE ${tovira_pch_vacio} "// the source of the targets that build the precompiled headers\n")
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)

add_library(tovira_pch_producto OBJECT ${tovira_pch_vacio})
target_link_libraries(tovira_pch_producto PRIVATE nlohmann_json::nlohmann_json)
target_precompile_headers(tovira_pch_producto PRIVATE ${TOVIRA_CABECERAS_PRODUCTO})

add_library(tovira_pch_pruebas OBJECT ${tovira_pch_vacio})
target_link_libraries(tovira_pch_pruebas PRIVATE nlohmann_json::nlohmann_json GTest::gtest)
target_compile_options(tovira_pch_pruebas PRIVATE ${TOVIRA_PRUEBAS_DEPURAR})
target_precompile_headers(tovira_pch_pruebas PRIVATE ${TOVIRA_CABECERAS_PRUEBAS})

# Every C++ target below the top folder: the test programs (those that link
# GoogleTest) get the tests' level and precompiled header; the rest the
# product's.
function(tovira_ajustar_objetivos)
  set(carpetas ${PROJECT_SOURCE_DIR})
  while(carpetas)
    list(POP_FRONT carpetas carpeta)
    get_property(subcarpetas DIRECTORY ${carpeta} PROPERTY SUBDIRECTORIES)
    list(APPEND carpetas ${subcarpetas})
    get_property(objetivos DIRECTORY ${carpeta} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(objetivo IN LISTS objetivos)
      get_target_property(tipo ${objetivo} TYPE)
      if(NOT tipo MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR objetivo MATCHES "^tovira_pch_")
        continue()
      endif()
      get_target_property(librerias ${objetivo} LINK_LIBRARIES)
      if(NOT librerias)
        set(librerias "")
      endif()
      if("GTest::gtest" IN_LIST librerias)
        target_compile_options(${objetivo} PRIVATE ${TOVIRA_PRUEBAS_DEPURAR})
        target_precompile_headers(${objetivo} REUSE_FROM tovira_pch_pruebas)
      elseif(NOT "PkgConfig::GTK3" IN_LIST librerias)
        target_precompile_headers(${objetivo} REUSE_FROM tovira_pch_producto)
      endif()
    endforeach()
  endwhile()
endfunction()
