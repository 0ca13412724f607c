// A serial port on another machine, behind a Telnet COM port control server
// (RFC 2217): rfc2217://HOST:PORT. The TCP connection is a socket:// line;
// this one speaks Telnet over it. Opening agrees on binary transmission
// and COM port control and sets the far port to the rate, 8 data bits, no
// parity, 1 stop bit and no flow control, and checks the server's answers.
// Afterwards data 0xFF travels doubled both ways and the server's commands
// are taken out of the data; its flow-control suspend holds our sending.
#include "rfc2217_line.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "clock.h"
#include "portsvc.h"
#include "posix_error.h"
#include "tcp_line.h"
#include "telnet_com_port.h"

namespace portsvc {

namespace {

using telnet::ComCommand;
using telnet::ComPortSession;
using telnet::Option;

constexpr TcpDeviceForm kRfc2217Form{"rfc2217://", "a remote serial port"};

// Data bytes escaped and offered to the connection per write.
constexpr size_t kWriteChunk = 4096;

// Data that arrives while we wait for the server's answers is kept for the
// first reads; past this much we stop reading until the answer time is up.
constexpr size_t kMaxEarlyData = 1 << 20;

// Reads of the connection between two looks at the deadline while waiting
// for the server's answers.
constexpr int kAwaitReadRounds = 64;

std::vector<uint8_t> bigEndian32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

uint32_t fromBigEndian32(const std::vector<uint8_t> &bytes) {
  uint32_t value = 0;
  for (uint8_t b : bytes) value = value << 8 | b;
  return value;
}

class Rfc2217Line final : public LineBackend {
 public:
  Rfc2217Line(std::unique_ptr<LineBackend> tcp, std::string name, int32_t answerMs)
      : tcp_(std::move(tcp)), name_(std::move(name)), answerMs_(answerMs) {}
  ~Rfc2217Line() override { close(); }

  // Agrees on the options and, for a rate above 0, sets the far port.
  // Answers 0, PORT_ERR_BAUD for settings the far side did not take, or
  // PORT_ERR_SYSTEM with the reason kept.
  int16_t start(int32_t baud, LineError &error) {
    const uint64_t deadline = realMilliseconds() + static_cast<uint64_t>(answerMs_);
    session_.begin();
    int16_t code = await(
        deadline, [&] { return session_.ours(telnet::kComPort) != Option::kAsked; },
        "to the COM port control option: is it an RFC 2217 server?", error);
    if (code < 0) return opening(code, error);
    if (session_.ours(telnet::kComPort) != Option::kOn)
      return refused(EPROTONOSUPPORT, "the server does not offer COM port control", error);

    if (baud > 0) {
      session_.command(telnet::kSetBaudRate, bigEndian32(static_cast<uint32_t>(baud)));
      for (const auto &[which, value] : kFrame) session_.command(which, {value});
    }
    code = await(
        deadline,
        [&] {
          if (session_.ours(telnet::kBinary) == Option::kAsked ||
              session_.theirs(telnet::kBinary) == Option::kAsked)
            return false;
          if (baud <= 0) return true;
          if (!session_.answer(telnet::kSetBaudRate)) return false;
          for (const auto &setting : kFrame)
            if (!session_.answer(setting.which)) return false;
          return true;
        },
        "to the line settings", error);
    if (code < 0) return opening(code, error);
    if (session_.ours(telnet::kBinary) != Option::kOn ||
        session_.theirs(telnet::kBinary) != Option::kOn)
      return refused(EPROTONOSUPPORT, "the server refused binary transmission", error);
    if (baud <= 0) return 0;

    const auto &rate = *session_.answer(telnet::kSetBaudRate);
    if (rate.size() != 4 || fromBigEndian32(rate) != static_cast<uint32_t>(baud)) {
      const std::string answered =
          rate.size() == 4 ? std::to_string(fromBigEndian32(rate)) : std::string("nothing usable");
      return textError(PORT_ERR_BAUD,
                       name_ + ": the far side refused " + std::to_string(baud) +
                           " bits per second (it answered " + answered + ")",
                       error);
    }
    for (const auto &setting : kFrame) {
      if (*session_.answer(setting.which) != std::vector<uint8_t>{setting.value})
        return textError(PORT_ERR_BAUD,
                         name_ +
                             ": the far side refused 8 data bits, no parity, 1 stop bit, "
                             "no flow control",
                         error);
    }
    return 0;
  }

  int32_t readSome(uint8_t *buffer, int32_t max, LineError &error) override {
    if (max <= 0) return 0;
    if (earlyAt_ < early_.size()) {
      // What came while we waited for an answer goes first, in order.
      const size_t n = std::min(early_.size() - earlyAt_, static_cast<size_t>(max));
      std::memcpy(buffer, early_.data() + earlyAt_, n);
      earlyAt_ += n;
      if (earlyAt_ == early_.size()) {
        early_.clear();
        earlyAt_ = 0;
      }
      return static_cast<int32_t>(n);
    }
    if (overrun_) return owedTooMuch(error);
    uint8_t raw[4096];
    const int32_t got = tcp_->readSome(raw, std::min<int32_t>(max, sizeof raw), error);
    if (got <= 0) return got;
    // Decoding never yields more data bytes than it was given.
    const size_t n = session_.receive(raw, static_cast<size_t>(got), buffer);
    // Answer the server's option requests at once, even when we have
    // nothing to send.
    const int32_t flushed = flush(error);
    // Past the backlog's bound the line fails; data decoded now still goes
    // to the queue first.
    if (owed() > kRfc2217MaxOwed) {
      const int16_t failed = owedTooMuch(error);
      if (n == 0) return failed;
    }
    if (flushed < 0 && n == 0) return flushed;
    return static_cast<int32_t>(n);
  }

  int32_t writeSome(const uint8_t *buffer, int32_t count, LineError &error) override {
    if (count <= 0) return 0;
    if (overrun_) return owedTooMuch(error);
    const int32_t flushed = flush(error);
    if (flushed < 0) return flushed;
    if (!pending_.empty() || session_.suspended()) return 0;
    const size_t take = std::min(static_cast<size_t>(count), kWriteChunk);
    wire_.clear();
    ComPortSession::escape(buffer, take, wire_);
    const int32_t sent = tcp_->writeSome(wire_.data(), static_cast<int32_t>(wire_.size()), error);
    if (sent <= 0) return sent;
    // The data bytes whose wire form went out; a doubled 0xFF cut in two
    // counts as taken, and its second half goes before anything else.
    size_t taken = 0;
    size_t at = 0;
    while (at < static_cast<size_t>(sent)) at += buffer[taken++] == telnet::kIac ? 2 : 1;
    if (at > static_cast<size_t>(sent)) pending_.push_back(telnet::kIac);
    return static_cast<int32_t>(taken);
  }

  // The server may hold us off (flow-control suspend) until it resumes.
  bool sendReady() override { return !session_.suspended(); }

  int pollDescriptor() const override { return tcp_->pollDescriptor(); }

  // While the server holds us off, room on the connection is no reason to
  // wake: its resume arrives as received bytes.
  int writeDescriptor() const override {
    return session_.suspended() ? -1 : tcp_->pollDescriptor();
  }

  int16_t drain(int32_t timeoutMs, LineError &error) override {
    if (overrun_) return owedTooMuch(error);  // the server takes nothing: no wait
    const uint64_t deadline =
        realMilliseconds() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
      const int32_t flushed = flush(error);
      if (flushed < 0) return flushed == PORT_ERR_HARDWARE ? 0 : static_cast<int16_t>(flushed);
      if (pending_.empty()) break;
      const int32_t left = msLeft(deadline);
      if (left == 0) {
        error.code = ETIMEDOUT;
        error.text =
            name_ + ": Telnet commands still unsent after " + std::to_string(timeoutMs) + " ms";
        return PORT_ERR_SYSTEM;
      }
      pollOne(tcp_->pollDescriptor(), POLLOUT, left);
    }
    return tcp_->drain(msLeft(deadline), error);
  }

  int16_t setHardwareFlow(bool on, LineError &error) override {
    const uint8_t control = on ? telnet::kControlHardwareFlow : telnet::kControlNoFlow;
    session_.command(telnet::kSetControl, {control});
    const uint64_t deadline = realMilliseconds() + static_cast<uint64_t>(answerMs_);
    const int16_t code = await(
        deadline, [&] { return session_.answer(telnet::kSetControl).has_value(); },
        "to the flow-control setting", error);
    if (code < 0) return code;
    if (*session_.answer(telnet::kSetControl) != std::vector<uint8_t>{control})
      return textError(PORT_ERR_RANGE,
                       name_ + (on ? ": the far side does not do RTS/CTS flow control"
                                   : ": the far side did not turn flow control off"),
                       error);
    return 0;
  }

  void close() override {
    if (!tcp_) return;
    LineError ignored;
    flush(ignored);
    tcp_->close();
    tcp_.reset();
  }

 private:
  struct FrameSetting {
    ComCommand which;
    uint8_t value;
  };
  // 8 data bits, no parity, 1 stop bit, no flow control.
  static constexpr FrameSetting kFrame[] = {{telnet::kSetDataSize, 8},
                                            {telnet::kSetParity, telnet::kParityNone},
                                            {telnet::kSetStopSize, telnet::kStopBitsOne},
                                            {telnet::kSetControl, telnet::kControlNoFlow}};

  // Bytes owed to the server that the connection has not taken.
  size_t owed() { return session_.outbound().size() + pending_.size(); }

  // The line fails for good once the server lets our answers pile up.
  int16_t owedTooMuch(LineError &error) {
    overrun_ = true;
    textError(PORT_ERR_SYSTEM,
              name_ + ": the server does not read our answers to its requests (more than " +
                  std::to_string(kRfc2217MaxOwed) + " bytes owed)",
              error);
    error.code = ENOBUFS;
    return PORT_ERR_SYSTEM;
  }

  static int32_t msLeft(uint64_t deadline) {
    const uint64_t now = realMilliseconds();
    return now < deadline ? static_cast<int32_t>(deadline - now) : 0;
  }

  // Offers what the session owes the server, and any half of a doubled
  // 0xFF, to the connection. Answers the bytes sent or a negative code.
  int32_t flush(LineError &error) {
    auto &owed = session_.outbound();
    pending_.insert(pending_.end(), owed.begin(), owed.end());
    owed.clear();
    if (pending_.empty()) return 0;
    const int32_t sent =
        tcp_->writeSome(pending_.data(), static_cast<int32_t>(pending_.size()), error);
    if (sent > 0) pending_.erase(pending_.begin(), pending_.begin() + sent);
    return sent;
  }

  // Exchanges bytes with the server until answered() or the deadline, on
  // the real clock (this waits for the network, whatever the tick clock
  // is). Data that arrives meanwhile is kept for the reads. Answers 0, a
  // negative code of the connection, or PORT_ERR_SYSTEM when no answer
  // came in time.
  int16_t await(uint64_t deadline, const std::function<bool()> &answered, const char *awaiting,
                LineError &error) {
    uint8_t raw[4096];
    uint8_t data[sizeof raw];
    for (;;) {
      const int32_t flushed = flush(error);
      if (flushed < 0) return static_cast<int16_t>(flushed);
      // Bounded rounds: a server that never stops sending (commands that
      // need no answer, say) still meets the deadline.
      for (int round = 0; early_.size() < kMaxEarlyData && round < kAwaitReadRounds; ++round) {
        const int32_t got = tcp_->readSome(raw, sizeof raw, error);
        if (got < 0) return static_cast<int16_t>(got);
        if (got == 0) break;
        const size_t n = session_.receive(raw, static_cast<size_t>(got), data);
        early_.insert(early_.end(), data, data + n);
        if (owed() > kRfc2217MaxOwed) return owedTooMuch(error);
      }
      const bool room = early_.size() < kMaxEarlyData;
      if (answered()) {
        const int32_t last = flush(error);
        return last < 0 ? static_cast<int16_t>(last) : 0;
      }
      const int32_t left = msLeft(deadline);
      if (left == 0) {
        error.code = ETIMEDOUT;
        error.text = name_ + ": no answer from the server within " + std::to_string(answerMs_) +
                     " ms " + awaiting;
        return PORT_ERR_SYSTEM;
      }
      const short events = static_cast<short>(
          (room ? POLLIN : 0) | (session_.outbound().empty() && pending_.empty() ? 0 : POLLOUT));
      if (pollOne(tcp_->pollDescriptor(), events, left) < 0 && errno != EINTR)
        return systemError("poll " + name_, errno, error);
    }
  }

  // A failure while opening: a connection that went away is a system
  // failure of PortOpen, not a line that was there and went.
  static int16_t opening(int16_t code, LineError &error) {
    if (code == PORT_ERR_HARDWARE && error.code == 0) error.code = ECONNABORTED;
    return code == PORT_ERR_HARDWARE ? PORT_ERR_SYSTEM : code;
  }

  int16_t refused(int err, const std::string &why, LineError &error) {
    textError(PORT_ERR_SYSTEM, name_ + ": " + why, error);
    error.code = err;
    return PORT_ERR_SYSTEM;
  }

  std::unique_ptr<LineBackend> tcp_;
  std::string name_;
  int32_t answerMs_;
  ComPortSession session_;
  std::vector<uint8_t> pending_;  // bytes committed to the wire, not yet taken
  std::vector<uint8_t> wire_;     // the wire form of the data being written
  std::vector<uint8_t> early_;    // data received while awaiting answers
  size_t earlyAt_ = 0;
  bool overrun_ = false;  // failed: the server let more than kRfc2217MaxOwed pile up
};

}  // namespace

std::unique_ptr<LineBackend> openRfc2217Within(const std::string &hostPort, int32_t baud,
                                               int32_t connectMs, int32_t answerMs, int16_t &code,
                                               LineError &error) {
  std::string text = hostPort;
  const std::string scheme = kRfc2217Form.scheme;
  if (text.compare(0, scheme.size(), scheme) == 0) text.erase(0, scheme.size());
  if (baud < 0) {
    code = textError(PORT_ERR_BAUD, scheme + text + ": a rate cannot be negative", error);
    return nullptr;
  }
  auto tcp = openTcpLine(kRfc2217Form, text, connectMs, code, error);
  if (!tcp) return nullptr;
  auto line = std::make_unique<Rfc2217Line>(std::move(tcp), scheme + text, answerMs);
  code = line->start(baud, error);
  if (code < 0) return nullptr;
  error = LineError{};
  return line;
}

std::unique_ptr<LineBackend> openRfc2217(const std::string &hostPort, int32_t baud, int16_t &code,
                                         LineError &error) {
  return openRfc2217Within(hostPort, baud, kTcpConnectMs, kRfc2217AnswerMs, code, error);
}

}  // namespace portsvc
