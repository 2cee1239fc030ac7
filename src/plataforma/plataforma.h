// src/plataforma: the one layer that knows the operating system (environment,
// known folders, programs, folders in use, the event and window interfaces;
// the window shell in ventana/). It uses src/comun (and src/url and the
// generated configuration in ventana/), never a module above it.
//
// The platform layer is the one place of the launcher that knows which
// operating system it runs on: environment variables, known folders, and
// later starting programs and the window shell. Above it the code uses only
// portable file calls (POSIX descriptors and a few Linux calls in the file
// layer, the download and the self-update, which a Windows build maps in its
// own versions of those files) and no GUI toolkit; a Windows build supplies
// its own layer beside this one.
#pragma once

#include <string_view>

namespace tovira::plataforma {

// The name of the platform this program is built for, as the published
// documents spell it: the key of a game's `plataformas` map, the `plataforma`
// of a version document, and the platform shown to the page.
#if defined(_WIN32)
inline constexpr std::string_view nombre_plataforma = "windows";
#else
inline constexpr std::string_view nombre_plataforma = "linux";
#endif

}  // namespace tovira::plataforma
