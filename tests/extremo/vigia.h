// A watch on the game folder of a console install, for the random kills: its
// entries' changes and the first removal inside the installed version, as
// the instants a kill may aim at.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovira::prueba::matar {

namespace fs = std::filesystem;

// Watches the games root and, once they exist, the game folder and the
// installed version folder: every change of an entry of the game folder is
// one event, and so is the first removal inside the installed version.
class Vigia {
 public:
  Vigia(const fs::path& raiz, const std::optional<fs::path>& instalada)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), raiz_(raiz) {
    if (fd_ < 0) throw std::runtime_error("inotify_init1");
    raiz_w_ = ::inotify_add_watch(fd_, raiz.c_str(), IN_CREATE | IN_MOVED_TO);
    juego_w_ = ::inotify_add_watch(fd_, (raiz / "selmora").c_str(), cambios);
    if (instalada) version_w_ = ::inotify_add_watch(fd_, instalada->c_str(), IN_DELETE);
  }
  Vigia(const Vigia&) = delete;
  Vigia& operator=(const Vigia&) = delete;
  ~Vigia() { ::close(fd_); }

  // Waits up to `plazo` and gives the events seen meanwhile, as
  // "what name" texts.
  std::vector<std::string> leer(std::chrono::milliseconds plazo) {
    pollfd p{fd_, POLLIN, 0};
    std::vector<std::string> eventos;
    if (::poll(&p, 1, static_cast<int>(plazo.count())) <= 0) return eventos;
    alignas(inotify_event) char memoria[8192];
    const ssize_t n = ::read(fd_, memoria, sizeof memoria);
    for (ssize_t i = 0; i < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(memoria + i);
      const std::string nombre = e->len ? e->name : "";
      if (e->wd == raiz_w_ && nombre == "selmora" && juego_w_ < 0) {
        juego_w_ = ::inotify_add_watch(fd_, (raiz_ / "selmora").c_str(), cambios);
      } else if (e->wd == juego_w_) {
        const char* que = (e->mask & IN_CREATE) != 0      ? "crea"
                          : (e->mask & IN_DELETE) != 0    ? "quita"
                          : (e->mask & IN_MOVED_FROM) != 0 ? "saca"
                                                           : "mete";
        eventos.push_back(std::string(que) + " " + nombre);
      } else if (e->wd == version_w_ && version_w_ >= 0 && !quitando_) {
        quitando_ = true;
        eventos.push_back("quita dentro de la instalada");
      }
      i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    return eventos;
  }

 private:
  static constexpr std::uint32_t cambios = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  int fd_;
  fs::path raiz_;
  int raiz_w_ = -1;
  int juego_w_ = -1;
  int version_w_ = -1;
  bool quitando_ = false;
};

}  // namespace tovira::prueba::matar
