// A scripted Telnet COM port control server of the test's own, on a
// loopback port: the far end of an rfc2217:// line for what a real server
// cannot be made to do (refuse a rate, put commands in the data, hang up
// on cue). A thread of its own accepts one connection, answers the option
// requests and settings as its script says, and keeps what the client sent
// (the raw bytes, the data in them, the commands). The test writes to the
// client with sendRaw (bytes as they go on the wire) or sendData (data,
// 0xFF doubled).
#ifndef TESTS_SUPPORT_RFC2217_FAKE_SERVER_H
#define TESTS_SUPPORT_RFC2217_FAKE_SERVER_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
    bool offerComPort = true;  // kDo COM-PORT-OPTION when the client offers it
    bool binary = true;        // agree to binary transmission both ways
    bool answerCommands = true;
    // Value answered for a COM port command instead of the one asked for.
    std::map<uint8_t, std::vector<uint8_t>> answers;
    bool hangUpAtFirstCommand = false;
    int receiveBuffer = 0;  // > 0: a small socket receive buffer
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
    if (client_ >= 0) ::close(client_);
  }
  FakeRfc2217Server(const FakeRfc2217Server &) = delete;
  FakeRfc2217Server &operator=(const FakeRfc2217Server &) = delete;

  bool ok() const { return listener_.ok(); }
  std::string device() const { return "rfc2217://127.0.0.1:" + std::to_string(listener_.port()); }

  void sendRaw(const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeLocked(bytes);
  }
  void sendData(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> out;
    for (uint8_t b : data) {
      out.push_back(b);
      if (b == wire::kIac) out.push_back(wire::kIac);
    }
    sendRaw(out);
  }
  // A COM port notification or answer: kIac kSb 44 code value kIac kSe.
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
  void run() {
    while (!stop_ && client_ < 0) {
      int fd = listener_.accept(20);
      if (fd >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = fd;
        // As real servers do, it offers to echo; a serial line must refuse.
        writeLocked({wire::kIac, wire::kWill, wire::kEcho});
      }
    }
    std::vector<uint8_t> in;
    uint8_t buffer[4096];
    while (!stop_) {
      int fd;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fd = client_;
      }
      if (fd < 0 || !reading_) {
        ::poll(nullptr, 0, 5);
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (client_ < 0) continue;
      ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        if (n == 0) hangUpLocked();
        continue;
      }
      raw_.insert(raw_.end(), buffer, buffer + n);
      in.insert(in.end(), buffer, buffer + n);
      parseLocked(in);
      changed_.notify_all();
    }
  }

  // Takes every complete piece from the front of in; an incomplete one
  // stays for the next bytes.
  void parseLocked(std::vector<uint8_t> &in) {
    using namespace wire;
    size_t i = 0;
    while (i < in.size() && client_ >= 0) {
      if (in[i] != kIac) {
        data_.push_back(in[i++]);
        continue;
      }
      if (i + 1 >= in.size()) break;
      const uint8_t c = in[i + 1];
      if (c == kIac) {
        data_.push_back(kIac);
        i += 2;
      } else if (c >= kWill && c <= kDont) {
        if (i + 2 >= in.size()) break;
        verbLocked(c, in[i + 2]);
        i += 3;
      } else if (c == kSb) {
        std::vector<uint8_t> payload;
        size_t j = i + 2;
        bool complete = false;
        while (j + 1 < in.size()) {
          if (in[j] == kIac && in[j + 1] == kSe) {
            complete = true;
            j += 2;
            break;
          }
          payload.push_back(in[j]);
          j += in[j] == kIac ? 2 : 1;
        }
        if (!complete) break;
        i = j;
        subLocked(payload);
      } else {
        i += 2;
      }
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(i));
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
    std::vector<uint8_t> value = replaced != script_.answers.end()
                                     ? replaced->second
                                     : std::vector<uint8_t>(payload.begin() + 2, payload.end());
    std::vector<uint8_t> out = {kIac, kSb, kComPort, static_cast<uint8_t>(code + 100)};
    for (uint8_t b : value) {
      out.push_back(b);
      if (b == kIac) out.push_back(kIac);
    }
    out.insert(out.end(), {kIac, kSe});
    writeLocked(out);
  }

  void writeLocked(const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (client_ >= 0 && done < bytes.size()) {
      ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void hangUpLocked() {
    if (client_ < 0) return;
    ::close(client_);
    client_ = -1;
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
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> data_;
  std::vector<Command> commands_;
};

}  // namespace lines

#endif
