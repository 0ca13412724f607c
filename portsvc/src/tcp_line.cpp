// A raw TCP client: socket://HOST:PORT, for serial bridges and emulated
// serial ports that listen on TCP. The rate does not apply. Connecting is
// the one bounded wait; afterwards the socket is non-blocking.
#include "tcp_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "portsvc.h"
#include "posix_error.h"

namespace portsvc {

namespace {

constexpr TcpDeviceForm kSocketForm{"socket://", "a TCP device"};

// Kernel send buffer of a connection, in bytes (the kernel doubles it for
// its own bookkeeping).
constexpr int kTcpSendBuffer = 16384;

// Splits "HOST:PORT" (HOST may be "[v6 address]"). False when the text
// does not have that form.
bool splitHostPort(const std::string &text, std::string &host, std::string &port) {
  std::string::size_type colon;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    if (host.find(':') != std::string::npos) return false;  // a v6 address needs brackets
  }
  port = text.substr(colon + 1);
  if (host.empty() || port.empty() || port.size() > 5) return false;
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::string addressText(const sockaddr *address, socklen_t length) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(address, length, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return address->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + serv
                                        : std::string(host) + ":" + serv;
}

class TcpLine final : public LineBackend {
 public:
  TcpLine(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~TcpLine() override { close(); }

  int32_t readSome(uint8_t *buffer, int32_t max, LineError &error) override {
    if (gone_) return PORT_ERR_HARDWARE;
    if (max <= 0) return 0;
    ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(max), MSG_DONTWAIT);
    if (n > 0) {
      // Acknowledge at once: a bridge that sends a block in small pieces
      // under Nagle's rule would otherwise wait for our delayed ACK (about
      // 40 ms) before each piece after the first. The kernel drops back to
      // delayed ACKs on its own, so this is asked again after every read.
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      return static_cast<int32_t>(n);
    }
    if (n == 0) {
      gone_ = true;
      return textError(PORT_ERR_HARDWARE, name_ + ": the peer closed the connection", error);
    }
    if (wouldBlock(errno)) return 0;
    return failed("recv", errno, error);
  }

  int32_t writeSome(const uint8_t *buffer, int32_t count, LineError &error) override {
    if (gone_) return PORT_ERR_HARDWARE;
    if (count <= 0) return 0;
    // MSG_NOSIGNAL: a peer that went away is an answer, not a SIGPIPE.
    ssize_t n = ::send(fd_, buffer, static_cast<size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int32_t>(n);
    if (wouldBlock(errno)) return 0;
    return failed("send", errno, error);
  }

  bool sendReady() override { return true; }

  int pollDescriptor() const override { return fd_; }

  int16_t drain(int32_t timeoutMs, LineError &error) override {
    if (gone_ || fd_ < 0) return 0;
    // Until the peer has acknowledged every byte: a close with bytes still
    // in flight is fine for TCP, but a reset (see close) would lose them.
    return waitOutputQueueEmpty(fd_, timeoutMs, name_, error);
  }

  void close() override {
    if (fd_ < 0) return;
    if (!gone_) {
      // Closing a socket with unread bytes makes the kernel reset the
      // connection, and a reset can make the peer drop what it has not
      // read yet. Send the end of stream and drop what is waiting first.
      ::shutdown(fd_, SHUT_WR);
      uint8_t sink[4096];
      for (int i = 0; i < 64; ++i) {
        if (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
      }
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int32_t failed(const char *call, int err, LineError &error) {
    int16_t code = transferError(std::string(call) + " " + name_, err, error);
    if (code == PORT_ERR_HARDWARE) gone_ = true;
    return code;
  }

  int fd_;
  std::string name_;
  bool gone_ = false;
};

// Connects one resolved address within msLeft. Answers the connected
// socket, or -1 with err set.
int connectOne(const addrinfo *ai, int32_t timeoutMs, int &err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      err = errno;
      ::close(fd);
      return -1;
    }
    int revents = pollOne(fd, POLLOUT, timeoutMs);
    if (revents <= 0) {
      err = revents == 0 ? ETIMEDOUT : errno;
      ::close(fd);
      return -1;
    }
    int soError = 0;
    socklen_t length = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
    if (soError != 0) {
      err = soError;
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

std::unique_ptr<LineBackend> openTcpLine(const TcpDeviceForm &form, const std::string &device,
                                         int32_t connectMs, int16_t &code, LineError &error) {
  const std::string scheme = form.scheme;
  std::string text = device;
  if (text.compare(0, scheme.size(), scheme) == 0) text.erase(0, scheme.size());
  std::string host;
  std::string port;
  const std::string shown = scheme + text;
  if (!splitHostPort(text, host, port)) {
    code = textError(
        PORT_ERR_DEVICE,
        "\"" + shown + "\": " + form.kind + " is " + scheme + "HOST:PORT with PORT 1 to 65535",
        error);
    return nullptr;
  }

  // Name resolution is bounded by the system resolver's own time-outs.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) {
    int err = gai == EAI_SYSTEM ? errno : 0;
    code = textError(PORT_ERR_SYSTEM, "resolve " + host + ": " + ::gai_strerror(gai), error);
    error.code = err;
    return nullptr;
  }

  // Every address of the named host in turn, all within one connect time;
  // nothing but that host is ever tried.
  const uint64_t deadline =
      realMilliseconds() + static_cast<uint64_t>(connectMs < 0 ? 0 : connectMs);
  int fd = -1;
  int err = ETIMEDOUT;
  std::string tried = host + ":" + port;
  for (const addrinfo *ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    const uint64_t now = realMilliseconds();
    const int64_t left = now < deadline ? static_cast<int64_t>(deadline - now) : 0;
    if (left <= 0) {
      err = ETIMEDOUT;
      break;
    }
    tried = addressText(ai->ai_addr, ai->ai_addrlen);
    fd = connectOne(ai, static_cast<int32_t>(left), err);
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    code = systemError("connect " + tried, err, error);
    return nullptr;
  }

  // Serial traffic is small and interactive: send each write at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // A modest kernel send buffer instead of one that grows to megabytes:
  // what the far end cannot take yet stays in the port's transmit queue,
  // where PortTxCount counts it and PortTxClear can still discard it, and
  // an XOFF from the far end stops the flow within a few kilobytes. Far
  // above what any serial rate needs, even over a slow network.
  int sendBuffer = kTcpSendBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  code = 0;
  error = LineError{};
  return std::make_unique<TcpLine>(fd, shown);
}

std::unique_ptr<LineBackend> openTcpWithin(const std::string &device, int32_t connectMs,
                                           int16_t &code, LineError &error) {
  return openTcpLine(kSocketForm, device, connectMs, code, error);
}

std::unique_ptr<LineBackend> openTcp(const std::string &hostPort, int16_t &code, LineError &error) {
  return openTcpWithin(hostPort, kTcpConnectMs, code, error);
}

}  // namespace portsvc
