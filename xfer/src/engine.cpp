#include "engine.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "engine_api.h"
#include "text_util.h"

namespace xfer {

namespace {
volatile sig_atomic_t g_signal = 0;

void OnSignal(int sig) {
  if (g_signal == 0) g_signal = sig;
  // A second Ctrl-C ends the program at once.
  signal(sig, SIG_DFL);
}
}  // namespace

std::string StatusText(int16_t code) {
  if (code == 0) return "OK";
  char buf[96] = {0};
  int16_t n = 0;
  n = BLKSTATUSTEXT(code, buf, static_cast<int16_t>(sizeof buf));
  if (n > 0) return std::string(buf);
  return "Error";
}

std::string StatusWithCode(int16_t code) {
  return StatusText(code) + " (" + std::to_string(code) + ")";
}

void InstallSignalHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait ends at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int PendingSignal() { return g_signal; }

int ExitStatusForSignal(int sig) { return 128 + sig; }

void RaiseSignalFlag(int sig) { g_signal = sig; }

bool OpenPorts(const std::vector<std::string> &devices, int32_t baud, bool rtscts) {
  for (size_t i = 0; i < devices.size(); ++i) {
    auto port = static_cast<int16_t>(i);
    int16_t r = PortOpen(port, devices[i].c_str(), baud);
    std::string why;
    if (r < 0) {
      char text[256] = {0};
      if (PortErrorText(port, text, static_cast<int16_t>(sizeof text)) > 0) {
        why = text;
      } else {
        why = StatusWithCode(r);
      }
    } else if (rtscts) {
      int16_t f = PortSetHardwareFlow(port, 1);
      if (f < 0) {
        why = "no RTS/CTS flow control on this device: " + StatusWithCode(f);
        PortClose(port);
        r = f;
      }
    }
    if (r < 0) {
      std::fprintf(stderr, "%s: cannot open: %s\n", Escape(devices[i]).c_str(), why.c_str());
      ClosePorts(static_cast<int>(i));
      return false;
    }
  }
  return true;
}

void ClosePorts(int count) {
  for (int i = 0; i < count; ++i) PortClose(static_cast<int16_t>(i));
}

bool ApplyEngineSettings(const EngineSettings &s) {
  struct Item {
    const std::optional<int> &value;
    int16_t type;
    const char *option;
  } items[] = {
      {s.waitFactor, 52, "--wait-factor"},
      {s.pad, 53, "--pad"},
      {s.startupTimeoutS, 54, "--startup-timeout"},
      {s.timeoutUnitMs, 55, "--timeout-unit"},
      {s.burst, 56, "--burst"},
      {s.burstSleepMs, 57, "--burst-sleep"},
  };
  for (const Item &it : items) {
    if (!it.value) continue;
    int16_t r = BLKSETPARAMETER(0, it.type, static_cast<int16_t>(*it.value));
    if (r == -101 || (r == -1 && it.type != 53)) {
      std::fprintf(stderr, "xfer: %s %d: the engine refuses this value\n", it.option, *it.value);
      return false;
    }
  }
  return true;
}

namespace {
constexpr int kCancelRun = 8;
constexpr int kLongestBlock = 1029;  // STX, number, complement, 1024 bytes, CRC
constexpr uint32_t kCancelAnswerMs = 2000;

void WriteCans(int16_t port, int count) {
  uint8_t cans[kCancelRun + kLongestBlock];
  std::memset(cans, 0x18, sizeof cans);
  PortWriteBlock(port, cans, static_cast<int16_t>(count));
}
}  // namespace

void SendCancel(int16_t port, bool sending) {
  PortTxClear(port);
  WriteCans(port, kCancelRun + (sending ? kLongestBlock : 0));
  // Whatever had arrived is no answer to the cancel.
  if (sending) PortRxClear(port);
}

void ConfirmCancel(const std::vector<int16_t> &sendingPorts) {
  std::vector<int16_t> waiting = sendingPorts;
  const uint32_t start = PortTickCount();
  while (!waiting.empty() && PortTickCount() - start < kCancelAnswerMs) {
    PortWait(50);
    for (size_t i = 0; i < waiting.size();) {
      bool answered = false;
      int16_t b;
      while ((b = PortGetByte(waiting[i])) >= 0) answered = true;
      if (answered || (b < 0 && b != -100)) {
        if (answered) WriteCans(waiting[i], kCancelRun);
        waiting.erase(waiting.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  for (int16_t port : waiting) WriteCans(port, kCancelRun);
}

}  // namespace xfer
