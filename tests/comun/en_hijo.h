// Work done in a forked child, as another user where a test needs one:
// root reads and writes everything, which would hide what a player meets.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace tovira::prueba {

// A child forked from a process that runs threads (the tests' in-process
// hosts) cannot run threads of its own under the sanitizers: ThreadSanitizer
// refuses to start them, and AddressSanitizer's allocator (of this compiler)
// keeps in the child the locks another thread held at the fork, so the
// child's threads can wait on them for ever. Work that does is then tested
// in the plain build only.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool sin_hilos_tras_fork = true;
#else
inline constexpr bool sin_hilos_tras_fork = false;
#endif

// Becomes `usuario` (its uid and gid, no supplementary groups) when it is not
// this process's user. False when the system refuses.
inline bool ser_usuario(uid_t usuario) {
  if (usuario == ::geteuid()) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(usuario) == 0 && ::setuid(usuario) == 0;
}

// Runs `trabajo` in a forked child (as `usuario` when one is given) and
// gives what the child wrote to its standard output followed by the text
// `trabajo` returned; the child then ends. A child that could not become the
// user gives "no se puede ser el usuario".
inline std::string en_hijo(const std::function<std::string()>& trabajo, std::optional<uid_t> usuario = std::nullopt) {
  int tubo[2];
  if (::pipe(tubo) != 0) return "sin tubería";
  const pid_t hijo = ::fork();
  if (hijo == 0) {
    ::close(tubo[0]);
    ::dup2(tubo[1], 1);
    const std::string salida = usuario && !ser_usuario(*usuario) ? "no se puede ser el usuario" : trabajo();
    (void)!::write(1, salida.data(), salida.size());
    ::_exit(0);
  }
  ::close(tubo[1]);
  std::string salida;
  char trozo[512];
  for (ssize_t n; (n = ::read(tubo[0], trozo, sizeof trozo)) > 0;) salida.append(trozo, static_cast<std::size_t>(n));
  ::close(tubo[0]);
  ::waitpid(hijo, nullptr, 0);
  return salida;
}

// `trabajo` as an ordinary user, as a player runs the launcher: under root
// in a child that has become uid and gid 65534 ("nobody"), otherwise here.
inline std::string como_jugador(const std::function<std::string()>& trabajo) {
  if (::geteuid() != 0) return trabajo();
  return en_hijo(trabajo, 65534);
}

}  // namespace tovira::prueba
