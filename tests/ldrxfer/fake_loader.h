// A scripted boot loader for the dialogue's tests: a console with a prompt
// and U-Boot's texts, loady and loadx (the reference receiver of
// tests/support takes the file), crc32, echo and sleep, and the rate
// switch. It runs on a portsvc port (one end of a simulated cable) and
// reads the time from PortTickCount; each Step() does a bounded piece.
// The script's switches put one damage or oddity in place each.
#ifndef XFER_TESTS_LDRXFER_FAKE_LOADER_H
#define XFER_TESTS_LDRXFER_FAKE_LOADER_H

#include <portsvc.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "reference_receiver.h"

namespace ldrtest {

struct Script {
  std::string prompt = "=> ";
  bool mute = false;                 // prints nothing at all
  bool refuseLoad = false;           // "Unknown command" for loady/loadx
  bool noReadyLine = false;          // a load command prints nothing
  std::optional<int64_t> sizeShown;  // the size line says this instead
  bool noSizeLine = false;
  std::optional<uint32_t> crcShown;  // the crc32 line says this instead
  bool noCrcLine = false;
  bool garbledCrc = false;     // "==> zz12" where the digits belong
  bool stallLoad = false;      // takes the header, then answers nothing more
  uint32_t answerDelayMs = 0;  // before the ready line, the size lines, a crc32 answer
  std::string cableName;       // sim:// name, for the rate switch (reopens the end)
};

class FakeLoader {
 public:
  FakeLoader(int16_t port, Script script) : port_(port), s_(std::move(script)) {}

  // What it took into memory last, the commands it ran, all it printed.
  const std::vector<uint8_t> &Memory() const { return memory_; }
  const std::vector<std::string> &Commands() const { return commands_; }
  const std::string &Printed() const { return printed_; }
  int32_t Rate() const { return rate_; }
  // At its prompt, waiting for a command.
  bool AtPrompt() const { return mode_ == Mode::kConsole && EndsWith(printed_, s_.prompt); }

  void Step() {
    const uint32_t now = PortTickCount();
    switch (mode_) {
      case Mode::kConsole:
        return Console();
      case Mode::kDelay:
        if (now - since_ >= s_.answerDelayMs) {
          mode_ = after_;
          Print(delayed_);
          if (mode_ == Mode::kReceiving) StartReceive();
        }
        return;
      case Mode::kReceiving:
        return Receive();
      case Mode::kSleeping:
        if (PortGetByte(port_) == 0x03 || now - since_ >= sleepMs_) Prompt();
        return;
      case Mode::kSwitchAwaitKey:
      case Mode::kReturnAwaitKey:
        return AwaitKey(now);
    }
  }

 private:
  enum class Mode { kConsole, kDelay, kReceiving, kSleeping, kSwitchAwaitKey, kReturnAwaitKey };

  static bool EndsWith(const std::string &t, const std::string &end) {
    return t.size() >= end.size() && t.compare(t.size() - end.size(), end.size(), end) == 0;
  }

  void Print(const std::string &text) {
    if (s_.mute || text.empty()) return;
    printed_ += text;
    PortWriteBlock(port_, reinterpret_cast<const uint8_t *>(text.data()),
                   static_cast<int16_t>(text.size()));
  }
  void Prompt() {
    mode_ = Mode::kConsole;
    Print(s_.prompt);
  }
  // Answers after the script's delay, then goes to mode.
  void Later(const std::string &text, Mode mode) {
    delayed_ = text;
    after_ = mode;
    since_ = PortTickCount();
    mode_ = Mode::kDelay;
  }

  void Console() {
    for (int i = 0; i < 64; ++i) {
      const int16_t b = PortGetByte(port_);
      if (b < 0) return;
      if (b == 0x03) {
        line_.clear();
        Print("<INTERRUPT>\r\n");
        Prompt();
      } else if (b == '\r') {
        Print("\r\n");
        Run(line_);
        line_.clear();
        if (mode_ != Mode::kConsole) return;
      } else if (b >= 0x20 && b < 0x7F) {
        line_.push_back(static_cast<char>(b));
        Print(std::string(1, static_cast<char>(b)));
      }  // CAN and other control bytes do nothing at the prompt
    }
  }

  void Run(const std::string &line) {
    if (line.empty()) return Prompt();
    commands_.push_back(line);
    std::vector<std::string> w;
    for (size_t at = 0; at < line.size();) {
      const size_t end = line.find(' ', at);
      w.push_back(line.substr(at, end == std::string::npos ? end : end - at));
      at = end == std::string::npos ? line.size() : end + 1;
    }
    if (w[0] == "loady" || w[0] == "loadx") return Load(w);
    if (w[0] == "crc32" && w.size() == 3) {
      const size_t n = std::stoul(w[2], nullptr, 16);
      const std::vector<uint8_t> part(
          memory_.begin(), memory_.begin() + static_cast<long>(std::min(n, memory_.size())));
      char text[96];
      std::snprintf(text, sizeof text, "crc32 for 40200000 ... %08zx ==> %08x\r\n",
                    0x40200000 + n - 1, s_.crcShown ? *s_.crcShown : Crc32(part));
      std::string answer = s_.noCrcLine ? "" : text;
      if (s_.garbledCrc) answer = "crc32 for 40200000 ... 40200000 ==> zz12\r\n";
      return Later(answer + s_.prompt, Mode::kConsole);
    }
    if (w[0] == "echo") return Print(line.substr(5) + "\r\n" + s_.prompt);
    if (w[0] == "sleep" && w.size() == 2) {
      sleepMs_ = static_cast<uint32_t>(std::stoul(w[1]) * 1000);
      since_ = PortTickCount();
      mode_ = Mode::kSleeping;
      return;
    }
    Print("Unknown command '" + w[0] + "' - try 'help'\r\n" + s_.prompt);
  }

  void Load(const std::vector<std::string> &w) {
    ymodem_ = w[0] == "loady";
    if (s_.refuseLoad) return Print("Unknown command '" + w[0] + "' - try 'help'\r\n" + s_.prompt);
    if (s_.noReadyLine) return;
    if (w.size() == 3 && std::stol(w[2]) != rate_) {
      loadRate_ = static_cast<int32_t>(std::stol(w[2]));
      Print("## Switch baudrate to " + w[2] + " bps and press ENTER ...\r\n");
      SwitchTo(loadRate_);
      mode_ = Mode::kSwitchAwaitKey;
      return;
    }
    Later(ReadyLine(), Mode::kReceiving);
  }

  std::string ReadyLine() const {
    return std::string("## Ready for binary (") + (ymodem_ ? "ymodem" : "xmodem") +
           ") download to 0x40200000 at " + std::to_string(rate_) + " bps...\r\n";
  }

  // The loader changes its line's rate: its end of the cable goes and comes
  // back at the new rate a little later (as a UART is reprogrammed).
  void SwitchTo(int32_t rate) {
    PortClose(port_);
    rate_ = rate;
    reopenAt_ = PortTickCount() + 50;
    reopened_ = false;
  }

  void AwaitKey(uint32_t now) {
    if (!reopened_) {
      if (static_cast<int32_t>(now - reopenAt_) < 0) return;
      if (PortOpen(port_, ("sim://" + s_.cableName).c_str(), rate_) != PORT_OK) return;
      reopened_ = true;
    }
    const int16_t b = PortGetByte(port_);
    if (mode_ == Mode::kSwitchAwaitKey && b == '\r') {
      Print(ReadyLine());
      mode_ = Mode::kReceiving;
      StartReceive();
    } else if (mode_ == Mode::kReturnAwaitKey && b == 0x1B) {
      Finished();
    }
  }

  void StartReceive() {
    rx_.Start(port_, {.crc = true, .batch = ymodem_, .promptMs = 1000, .maxPrompts = 10});
  }

  void Receive() {
    if (s_.stallLoad && !rx_.Received().empty()) {
      // Goes deaf once the header is in: only CANs reach it (below).
      const int16_t b = PortGetByte(port_);
      cans_ = b == 0x18 ? cans_ + 1 : 0;
      if (cans_ >= 2) Aborted();
      return;
    }
    for (int i = 0; i < 64 && !rx_.Done(); ++i) rx_.Step();
    if (!rx_.Done()) return;
    if (rx_.Result() != refpeer::kRefOk) return Aborted();
    memory_ = rx_.Received().empty() ? std::vector<uint8_t>() : rx_.Received()[0].bytes;
    if (!ymodem_)  // U-Boot's loadx counts trailing 0x1A as pad and stores none of it
      while (!memory_.empty() && memory_.back() == 0x1A) memory_.pop_back();
    if (loadRate_ != 0) {
      loadRate_ = 0;
      Print("## Switch baudrate to 115200 bps and press ESC ...\r\n");
      SwitchTo(115200);
      mode_ = Mode::kReturnAwaitKey;
      return;
    }
    Finished();
  }

  void Aborted() {
    Print(std::string("\r\nCancelled\r\n## Binary (") + (ymodem_ ? "ymodem" : "xmodem") +
          ") download aborted\r\n");
    Prompt();
  }

  void Finished() {
    const int64_t size = s_.sizeShown ? *s_.sizeShown : static_cast<int64_t>(memory_.size());
    char text[128];
    std::snprintf(text, sizeof text, "## Total Size      = 0x%08llx = %lld Bytes\r\n",
                  static_cast<unsigned long long>(size), static_cast<long long>(size));
    Later((s_.noSizeLine ? "" : std::string(text)) + "## Start Addr      = 0x40200000\r\n" +
              s_.prompt,
          Mode::kConsole);
  }

  static uint32_t Crc32(const std::vector<uint8_t> &data) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data) {
      c ^= b;
      for (int i = 0; i < 8; ++i) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  }

  int16_t port_;
  Script s_;
  Mode mode_ = Mode::kConsole, after_ = Mode::kConsole;
  std::string line_, printed_, delayed_;
  std::vector<std::string> commands_;
  std::vector<uint8_t> memory_;
  refpeer::ReferenceReceiver rx_;
  bool ymodem_ = true;
  int cans_ = 0;
  uint32_t since_ = 0, sleepMs_ = 0, reopenAt_ = 0;
  bool reopened_ = true;
  int32_t rate_ = 115200, loadRate_ = 0;
};

}  // namespace ldrtest

#endif
