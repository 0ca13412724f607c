// A loopback TCP listener of the test's own on 127.0.0.1 and an ephemeral
// port: the far end of a socket:// line.
#ifndef TESTS_SUPPORT_LINES_TCP_LISTENER_H
#define TESTS_SUPPORT_LINES_TCP_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace lines {

class TcpListener {
 public:
  // receiveBuffer > 0 shrinks the accepted sockets' receive buffer, so that
  // a peer that does not read fills up soon.
  explicit TcpListener(int receiveBuffer = 0, int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  TcpListener(const TcpListener &) = delete;
  TcpListener &operator=(const TcpListener &) = delete;

  bool ok() const { return fd_ >= 0; }
  // The listening socket, for a server that polls it with others.
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  std::string device() const { return "socket://127.0.0.1:" + std::to_string(port_); }

  // The next connection, or -1 when none came within timeoutMs.
  int accept(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port that nobody listens on (bound for a moment, then let go).
inline uint16_t refusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace lines

#endif
