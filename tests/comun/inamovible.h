// A file made immutable for the length of a test (where the file system and
// the user allow it), so that nothing can remove or write it.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace tovira::prueba {

class Inamovible {
 public:
  explicit Inamovible(const std::filesystem::path& ruta) : fd_(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC)) {
    puesto_ = fd_ >= 0 && marcar(true);
  }
  Inamovible(const Inamovible&) = delete;
  Inamovible& operator=(const Inamovible&) = delete;
  ~Inamovible() {
    if (puesto_) marcar(false);
    if (fd_ >= 0) ::close(fd_);
  }
  bool puesto() const { return puesto_; }

 private:
  bool marcar(bool inamovible) {
    int banderas = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &banderas) != 0) return false;
    banderas = inamovible ? (banderas | FS_IMMUTABLE_FL) : (banderas & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd_, FS_IOC_SETFLAGS, &banderas) == 0;
  }
  int fd_;
  bool puesto_ = false;
};

}  // namespace tovira::prueba
