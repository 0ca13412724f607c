// A scripted Telnet COM port control server of the test's own, on a
// loopback port: the far end of an rfc2217:// line for what a real server
// cannot be made to do (refuse a rate, put commands in the data, hang up
// on cue). A thread of its own accepts connections (a new one replaces the
// one before), answers the option requests and settings as its script
// says, and keeps what the client sent (the raw bytes, the data in them,
// the commands). The test writes to the client with sendRaw (bytes as they
// go on the wire) or sendData (data, 0xFF doubled).
//
// With plainFarEnd the data of each connection also travels as plain bytes
// through a socket pair, whose other end (plainEnd) the test reads and
// writes like the far end of any line: commands taken out, 0xFF single.
// The pair holds only a few KiB and the server reads the client only while
// the pair takes more, so a far end that does not read backs the line up.
#ifndef TESTS_SUPPORT_RFC2217_FAKE_SERVER_H
#define TESTS_SUPPORT_RFC2217_FAKE_SERVER_H

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lines_tcp_listener.h"

namespace lines {

namespace wire {
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250;
constexpr uint8_t kSe = 240, kNop = 241, kGa = 249;
constexpr uint8_t kBinary = 0, kEcho = 1, kSga = 3, kComPort = 44;
}  // namespace wire

class FakeRfc2217Server {
 public:
  struct Script {
    bool offerComPort = true;  // DO COM-PORT-OPTION when the client offers it
    bool binary = true;        // agree to binary transmission both ways
    bool answerCommands = true;
    // Value answered for a COM port command instead of the one asked for.
    std::map<uint8_t, std::vector<uint8_t>> answers;
    bool hangUpAtFirstCommand = false;
    int receiveBuffer = 0;  // > 0: a small socket receive buffer
    bool plainFarEnd = false;
  };

  // One negotiation or subnegotiation the client sent.
  struct Command {
    uint8_t verb;                // kWill, kWont, kDo, kDont or kSb
    std::vector<uint8_t> bytes;  // the option; for kSb the whole payload, unescaped
  };

  FakeRfc2217Server() : FakeRfc2217Server(Script()) {}
  explicit FakeRfc2217Server(Script script)
      : script_(std::move(script)), listener_(script_.receiveBuffer) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeRfc2217Server() {
    stop_ = true;
    thread_.join();
    closeFd(plain_);
    hangUpLocked();
  }
  FakeRfc2217Server(const FakeRfc2217Server &) = delete;
  FakeRfc2217Server &operator=(const FakeRfc2217Server &) = delete;

  bool ok() const { return listener_.ok(); }
  std::string device() const { return "rfc2217://127.0.0.1:" + std::to_string(listener_.port()); }

  void sendRaw(const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeLocked(bytes);
  }
  void sendData(const std::vector<uint8_t> &data) { sendRaw(escaped(data)); }
  // A COM port notification or answer: IAC SB 44 code value IAC SE.
  void sendComPort(uint8_t code, const std::vector<uint8_t> &value = {}) {
    std::vector<uint8_t> out = {wire::kIac, wire::kSb, wire::kComPort, code};
    out.insert(out.end(), value.begin(), value.end());
    out.insert(out.end(), {wire::kIac, wire::kSe});
    sendRaw(out);
  }

  // Closes the connection (the line goes away).
  void hangUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    hangUpLocked();
  }
  // Stops or resumes reading, so that the client's writes back up.
  void setReading(bool on) { reading_ = on; }

  // With plainFarEnd: the test's end of the plain data of a connection
  // newer than the one handed out before, or -1 when none came within
  // timeoutMs. It stays open until the next one replaces it; shutting it
  // down for writing hangs up the connection once what was written before
  // has gone to the client.
  int plainEnd(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return connections_ > handedOut_; }))
      return -1;
    handedOut_ = connections_;
    return plain_;
  }

  // Waits until at least n data bytes came from the client (or timeoutMs)
  // and answers all the data so far.
  std::vector<uint8_t> waitData(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return data_.size() >= n; });
    return data_;
  }
  std::vector<uint8_t> raw() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
  }
  std::vector<Command> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  // Waits until pred(commands) holds or timeoutMs passes; answers pred.
  bool waitCommands(const std::function<bool(const std::vector<Command> &)> &pred, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return pred(commands_); });
  }

 private:
  static std::vector<uint8_t> escaped(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> out;
    for (uint8_t b : data) {
      out.push_back(b);
      if (b == wire::kIac) out.push_back(wire::kIac);
    }
    return out;
  }
  static void closeFd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void run() {
    uint8_t buffer[4096];
    while (!stop_) {
      pollfd p[3] = {{listener_.fd(), POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_ >= 0) {
          const bool take = reading_ && toPlain_.empty();
          p[1] = {client_,
                  static_cast<short>((take ? POLLIN : 0) | (toClient_.empty() ? 0 : POLLOUT)), 0};
        }
        if (relay_ >= 0) {
          const bool take = toClient_.empty() && !plainClosed_;
          p[2] = {relay_,
                  static_cast<short>((take ? POLLIN : 0) | (toPlain_.empty() ? 0 : POLLOUT)), 0};
        }
      }
      if (::poll(p, 3, 20) <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (p[0].revents & POLLIN) acceptLocked();
      const bool readable = ((p[1].events & POLLIN) && (p[1].revents & (POLLIN | POLLHUP))) ||
                            (p[1].revents & POLLERR);
      if (client_ >= 0 && p[1].fd == client_ && readable) {
        ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          // Acknowledge at once, so that a client's close, which waits for
          // every byte to be acknowledged, does not wait for a delayed ACK.
          int one = 1;
          ::setsockopt(client_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
          raw_.insert(raw_.end(), buffer, buffer + n);
          in_.insert(in_.end(), buffer, buffer + n);
          parseLocked();
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          hangUpLocked();
        }
      }
      if (relay_ >= 0 && p[2].fd == relay_ && (p[2].revents & (POLLIN | POLLHUP))) {
        ssize_t n = ::recv(relay_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          writeLocked(escaped(std::vector<uint8_t>(buffer, buffer + n)));
        } else if (n == 0) {
          plainClosed_ = true;  // the test's end is shut: hang up after what it wrote
        }
      }
      flushLocked();
      if (plainClosed_ && toClient_.empty()) hangUpLocked();
      changed_.notify_all();
    }
  }

  void acceptLocked() {
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    hangUpLocked();
    client_ = fd;
    in_.clear();
    if (script_.plainFarEnd) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        closeFd(plain_);
        relay_ = pair[0];
        plain_ = pair[1];
        ::fcntl(relay_, F_SETFL, O_NONBLOCK);
        const int small = 4096;
        ::setsockopt(relay_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(plain_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      }
    }
    ++connections_;
    // As real servers do, it offers to echo; a serial line must refuse.
    writeLocked({wire::kIac, wire::kWill, wire::kEcho});
  }

  // Takes every complete piece from the front of in_; an incomplete one
  // stays for the next bytes.
  void parseLocked() {
    using namespace wire;
    size_t i = 0;
    std::vector<uint8_t> data;
    while (i < in_.size() && client_ >= 0) {
      if (in_[i] != kIac) {
        data.push_back(in_[i++]);
        continue;
      }
      if (i + 1 >= in_.size()) break;
      const uint8_t c = in_[i + 1];
      if (c == kIac) {
        data.push_back(kIac);
        i += 2;
      } else if (c >= kWill && c <= kDont) {
        if (i + 2 >= in_.size()) break;
        verbLocked(c, in_[i + 2]);
        i += 3;
      } else if (c == kSb) {
        std::vector<uint8_t> payload;
        size_t j = i + 2;
        bool complete = false;
        while (j + 1 < in_.size()) {
          if (in_[j] == kIac && in_[j + 1] == kSe) {
            complete = true;
            j += 2;
            break;
          }
          payload.push_back(in_[j]);
          j += in_[j] == kIac ? 2 : 1;
        }
        if (!complete) break;
        i = j;
        subLocked(payload);
      } else {
        i += 2;
      }
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(i));
    data_.insert(data_.end(), data.begin(), data.end());
    if (relay_ >= 0) toPlain_.insert(toPlain_.end(), data.begin(), data.end());
  }

  void verbLocked(uint8_t verb, uint8_t option) {
    using namespace wire;
    commands_.push_back({verb, {option}});
    const bool known = option == kBinary || option == kSga || option == kComPort;
    bool agree = known && (option != kBinary || script_.binary);
    if (option == kComPort) agree = verb == kWill && script_.offerComPort;
    if (verb == kWill) writeLocked({kIac, agree ? kDo : kDont, option});
    if (verb == kDo) writeLocked({kIac, agree ? kWill : kWont, option});
  }

  void subLocked(const std::vector<uint8_t> &payload) {
    using namespace wire;
    commands_.push_back({kSb, payload});
    if (payload.size() < 2 || payload[0] != kComPort) return;
    if (script_.hangUpAtFirstCommand) return hangUpLocked();
    if (!script_.answerCommands) return;
    const uint8_t code = payload[1];
    auto replaced = script_.answers.find(code);
    const std::vector<uint8_t> value =
        replaced != script_.answers.end()
            ? replaced->second
            : std::vector<uint8_t>(payload.begin() + 2, payload.end());
    std::vector<uint8_t> out = {kIac, kSb, kComPort, static_cast<uint8_t>(code + 100)};
    const std::vector<uint8_t> inner = escaped(value);
    out.insert(out.end(), inner.begin(), inner.end());
    out.insert(out.end(), {kIac, kSe});
    writeLocked(out);
  }

  // Everything to the client goes through one queue, in order.
  void writeLocked(const std::vector<uint8_t> &bytes) {
    if (client_ < 0) return;
    toClient_.insert(toClient_.end(), bytes.begin(), bytes.end());
    flushLocked();
  }

  void flushLocked() {
    if (client_ >= 0 && !toClient_.empty()) {
      ssize_t n = ::send(client_, toClient_.data(), toClient_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) toClient_.erase(toClient_.begin(), toClient_.begin() + n);
    }
    if (relay_ >= 0 && !toPlain_.empty()) {
      ssize_t n = ::send(relay_, toPlain_.data(), toPlain_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) toPlain_.erase(toPlain_.begin(), toPlain_.begin() + n);
    }
  }

  // Drops the connection; the plain end then reads as ended. (The client
  // is read only while the plain end has taken everything before, so a
  // client that closes has nothing left on the way.)
  void hangUpLocked() {
    if (relay_ >= 0) {
      ::shutdown(relay_, SHUT_RDWR);
      closeFd(relay_);
    }
    toPlain_.clear();
    toClient_.clear();
    plainClosed_ = false;
    closeFd(client_);
    changed_.notify_all();
  }

  Script script_;
  TcpListener listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{true};
  std::mutex mutex_;
  std::condition_variable changed_;
  int client_ = -1;
  int relay_ = -1;  // the server's end of the plain pair
  int plain_ = -1;  // the test's end
  bool plainClosed_ = false;
  int connections_ = 0;
  int handedOut_ = 0;
  std::vector<uint8_t> in_;        // from the client, not yet parsed
  std::vector<uint8_t> toClient_;  // to the client, not yet taken
  std::vector<uint8_t> toPlain_;   // data for the plain end, not yet taken
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> data_;
  std::vector<Command> commands_;
};

}  // namespace lines

#endif
