// Small POSIX file helpers shared by the modules that work on files below
// the standard library: a descriptor closed on every path, a whole write, and
// the system's text for an errno value.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>

namespace tovira {

// The system's own text for `numero` ("No such file or directory").
inline std::string texto_de_errno(int numero) { return std::generic_category().message(numero); }

// A file descriptor, closed on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; gives the errno of a failed close, or 0.
  int cerrar() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes all of `largo` bytes of `datos`; gives 0 or the errno.
inline int escribir_todo(int fd, const char* datos, std::size_t largo) {
  while (largo > 0) {
    const ssize_t n = ::write(fd, datos, largo);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    datos += n;
    largo -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace tovira
