// What the network tests share: a raw TCP host on 127.0.0.1, a port where
// nobody listens, and an address from its text.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "url/url.h"

namespace tovira::prueba {

// The address `texto`, which the test writes well.
inline url::Url direccion(const std::string& texto) {
  auto u = url::Url::analizar(texto);
  EXPECT_TRUE(u.has_value()) << texto;
  return *u;
}

// A port of 127.0.0.1 where nobody listens: bound once, then released.
inline int puerto_cerrado() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t largo = sizeof a;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &largo), 0);
  ::close(s);
  return ntohs(a.sin_port);
}

// A TCP host on 127.0.0.1 for replies the test host cannot give (bytes that
// are not HTTP, broken status lines, bodies without end). Each connection,
// one at a time, gets `inicio` once the request head has arrived; with
// `relleno` it then gets that text again and again until the client goes
// away, else the connection is closed.
class ServidorCrudo {
 public:
  explicit ServidorCrudo(std::string inicio, std::string relleno = "")
      : inicio_(std::move(inicio)), relleno_(std::move(relleno)) {
    escucha_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t largo = sizeof a;
    EXPECT_EQ(::bind(escucha_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(escucha_, 8), 0);
    EXPECT_EQ(::getsockname(escucha_, reinterpret_cast<sockaddr*>(&a), &largo), 0);
    puerto_ = ntohs(a.sin_port);
    hilo_ = std::thread([this] { atender(); });
  }
  ServidorCrudo(const ServidorCrudo&) = delete;
  ServidorCrudo& operator=(const ServidorCrudo&) = delete;
  ~ServidorCrudo() {
    parar_ = true;
    hilo_.join();
    ::close(escucha_);
  }

  std::string direccion(const std::string& ruta) const { return "http://127.0.0.1:" + std::to_string(puerto_) + ruta; }
  // Bytes of the body sent after `inicio`, over all connections.
  std::size_t enviados() const { return enviados_; }

 private:
  // Waits for `fd` to be ready, looking at `parar_` every 100 ms.
  bool esperar(int fd, short eventos) const {
    while (!parar_) {
      pollfd p{fd, eventos, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  void atender() {
    while (esperar(escucha_, POLLIN)) {
      const int c = ::accept(escucha_, nullptr, nullptr);
      if (c < 0) continue;
      std::string pedido;
      char bufer[4096];
      while (pedido.find("\r\n\r\n") == std::string::npos && esperar(c, POLLIN)) {
        const ssize_t n = ::recv(c, bufer, sizeof bufer, 0);
        if (n <= 0) break;
        pedido.append(bufer, static_cast<std::size_t>(n));
      }
      bool sigue = enviar(c, inicio_);
      while (sigue && !relleno_.empty()) {
        sigue = enviar(c, relleno_);
        if (sigue) enviados_ += relleno_.size();
      }
      ::close(c);
    }
  }

  bool enviar(int c, std::string_view datos) const {
    while (!datos.empty()) {
      if (!esperar(c, POLLOUT)) return false;
      const ssize_t n = ::send(c, datos.data(), datos.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      datos.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string inicio_, relleno_;
  int escucha_ = -1;
  int puerto_ = 0;
  std::atomic<bool> parar_{false};
  std::atomic<std::size_t> enviados_{0};
  std::thread hilo_;
};

}  // namespace tovira::prueba
