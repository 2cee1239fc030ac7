// src/documentos: the documents the launcher reads and writes (the published
// records and the page's answers' JSON form, path rules, the file index
// checks, SHA-256). It uses src/comun, nlohmann JSON, OpenSSL and ICU.
//
// The records the launcher reads from the maker's host and from its own files,
// with their strict JSON form (see documentos/json_lector.h for the reading
// entries, leer_de_bytes and leer_json_libre, and documentos/json_escritor.h
// for the writing ones, escribir_bonito, escribir_compacto and a_json).
//
// Reading checks shapes and types only; format tags, paths, digests and
// version codes are checked by the code that uses each record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "documentos/json_escritor.h"
#include "documentos/json_lector.h"

namespace tovira {

// One file of a published build or of an add-on.
struct Fichero {
  std::string ruta;         // "/"-separated, relative to the build's (or add-on's) folder
  std::uint64_t bytes = 0;  // exact size
  std::string sha256;       // 64 lowercase hexadecimal characters; also the object's name
  bool operator==(const Fichero&) const = default;
};

// One game of the catalogue.
struct Juego {
  std::string id;
  std::string nombre;
  std::string lema;                                // optional
  std::string web;                                 // optional
  std::string noticias;                            // optional
  std::string mundo;                               // optional; empty: no world-status document
  std::map<std::string, std::string> plataformas;  // platform name -> version document address
  std::vector<std::string> argumentos;             // optional
  bool operator==(const Juego&) const = default;
};

// The catalogue document.
struct Catalogo {
  std::string formato;
  std::string nombre;  // optional
  std::vector<Juego> juegos;
  bool operator==(const Catalogo&) const = default;
};

// A game's published version document for one platform.
struct VersionPublicada {
  std::string formato;
  std::string juego;
  std::string plataforma;
  std::uint64_t codigo = 0;
  std::string version;  // optional
  std::uint64_t minimo = 0;
  std::string indice;
  std::uint64_t bytes = 0;
  std::uint64_t ficheros = 0;  // optional; a count of files
  std::string ejecutable;
  std::string contenido;  // optional
  std::string notas;      // optional
  bool operator==(const VersionPublicada&) const = default;
};

// The file index of one build.
struct Indice {
  std::string formato;
  std::string juego;
  std::string plataforma;
  std::uint64_t codigo = 0;
  std::string contenido;  // optional
  std::string ejecutable;
  std::uint64_t bytes = 0;
  std::vector<Fichero> ficheros;
  bool operator==(const Indice&) const = default;
};

// The record of the installed version ("instalado.json").
struct Instalado {
  std::uint64_t codigo = 0;
  std::string carpeta;
  Indice indice;
  bool operator==(const Instalado&) const = default;
};

const esquema::Estructura& esquema_de(const Fichero*);
const esquema::Estructura& esquema_de(const Juego*);
const esquema::Estructura& esquema_de(const Catalogo*);
const esquema::Estructura& esquema_de(const VersionPublicada*);
const esquema::Estructura& esquema_de(const Indice*);
const esquema::Estructura& esquema_de(const Instalado*);

}  // namespace tovira
