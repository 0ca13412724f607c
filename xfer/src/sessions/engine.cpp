#include "sessions/engine.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli/exit_status.h"
#include "files/staging.h"
#include "sessions/engine_api.h"
#include "text_util.h"

namespace xfer {

namespace {
volatile sig_atomic_t g_signal = 0;

// The first signal asks the run to end cleanly (CANs, .part files, the
// summary and the report). A repeated SIGTERM or SIGHUP changes nothing:
// timeout(1) sends one to the process and one to its group, and a closed
// terminal may send more; the cleanup under way goes on. Only Ctrl-C after
// a signal ends the program at once, and even then what the staging
// folders hold is kept as .part files beside them and the folders go.
void OnSignal(int sig) {
  if (g_signal == 0) {
    g_signal = sig;
    return;
  }
  if (sig != SIGINT) return;
  Staging::KeepAllNow();
  _exit(ExitStatusForSignal(SIGINT));
}
}  // namespace

std::string StatusText(int16_t code) {
  if (code == BLK_OK) return "OK";
  char buf[96];
  // The ZMODEM engine's codes have their texts there; the block engine
  // knows its own and the port service's.
  if (code >= ZM_ERR_FIRST && code <= ZM_ERR_LAST) {
    if (ZMSTATUSTEXT(code, buf, static_cast<int16_t>(sizeof buf)) > 0) return buf;
    return "Error";
  }
  if (BLKSTATUSTEXT(code, buf, static_cast<int16_t>(sizeof buf)) > 0) return buf;
  return "Error";
}

std::string StatusWithCode(int16_t code) {
  return StatusText(code) + " (" + std::to_string(code) + ")";
}

void InstallSignalHandlers() {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);  // and no SA_RESTART: a wait ends at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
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
      // A tty named without its folder, as some programs take it: a device
      // (or link to one) in the current folder first, as a shell finds it.
      const std::string &d = devices[i];
      if (d.find('/') == std::string::npos && d.find(':') == std::string::npos && d != "-") {
        struct stat st;
        if (stat(d.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
          why = "did you mean ./" + Escape(d) + "?";
        } else if (stat(("/dev/" + d).c_str(), &st) == 0) {
          why = "did you mean /dev/" + Escape(d) + "?";
        } else {
          why = "not a device; a tty is given by its path, such as /dev/" + Escape(d);
        }
      }
      UsageLine(Escape(devices[i]) + ": cannot open: " + why);
      ClosePorts(static_cast<int>(i));
      return false;
    }
  }
  return true;
}

void ClosePorts(int count) {
  for (int i = 0; i < count; ++i) PortClose(static_cast<int16_t>(i));
}

bool AcquireEngine(int count, int debugLevel) {
  int16_t r = BLKACQUIRE(0, static_cast<int16_t>(count - 1));
  if (r != BLK_OK) {
    UsageError("the block engine cannot take " + std::to_string(count) +
               " ports: " + StatusWithCode(r));
    return false;
  }
  BLKDEBUG(static_cast<int16_t>(debugLevel));
  return true;
}

bool ApplyEngineSettings(const EngineSettings &s) {
  struct Item {
    const std::optional<int> &value;
    int16_t type;
    const char *option;
  } items[] = {
      {s.waitFactor, BLK_SET_WAIT_FACTOR, "--wait-factor"},
      {s.pad, BLK_SET_PAD_CHAR, "--pad"},
      {s.startupTimeoutS, BLK_SET_STARTUP_TIMEOUT, "--startup-timeout"},
      {s.timeoutUnitMs, BLK_SET_TIME_UNIT, "--timeout-unit"},
      {s.burst, BLK_SET_MAX_BURST, "--burst"},
      {s.burstSleepMs, BLK_SET_BURST_SLEEP, "--burst-sleep"},
  };
  BLKSETPARAMETER(0, BLK_SET_FILE_INFO, s.fileInfo ? 1 : 0);
  BLKSETPARAMETER(0, BLK_SET_RECOVERY, s.recovery ? 1 : 0);
  if (BLKSETPARAMETER(0, BLK_SET_REPLY_WAIT, static_cast<int16_t>(s.replyWaitMs)) !=
      s.replyWaitMs) {
    UsageError("--reply-wait: the engine refuses this value");
    return false;
  }
  if (BLKSETPARAMETER(0, BLK_SET_FIRST_BLOCK_HOLD, static_cast<int16_t>(s.firstBlockHoldMs)) !=
          s.firstBlockHoldMs ||
      BLKSETPARAMETER(0, BLK_SET_EOT_WAIT, static_cast<int16_t>(s.eotWaitMs)) != s.eotWaitMs) {
    UsageError("--first-block-hold or --eot-wait: the engine refuses this value");
    return false;
  }
  for (const Item &it : items) {
    if (!it.value) continue;
    int16_t r = BLKSETPARAMETER(0, it.type, static_cast<int16_t>(*it.value));
    // The engine answers the value it took, or PORT_ERR_RANGE; the filler
    // takes any byte, and answers one of them (0x9B) as that same number.
    if (r == PORT_ERR_RANGE && it.type != BLK_SET_PAD_CHAR) {
      UsageError(std::string(it.option) + " " + std::to_string(*it.value) +
                 ": the engine refuses this value");
      return false;
    }
  }
  return true;
}

namespace {
constexpr uint32_t kCancelAnswerMs = 2000;

// The cancel and its reason: BLK_CANCEL_RUN in blkxfer.h.
void WriteCans(int16_t port, int count) {
  uint8_t cans[BLK_CANCEL_RUN + BLK_WIRE_BLOCK_MAX];
  std::memset(cans, BLK_CAN, sizeof cans);
  PortWriteBlock(port, cans, static_cast<int16_t>(count));
}
}  // namespace

void SendCancel(int16_t port, bool sending) {
  PortTxClear(port);
  WriteCans(port, BLK_CANCEL_RUN + (sending ? BLK_WIRE_BLOCK_MAX : 0));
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
      if (answered || b != PORT_NO_DATA) {
        if (answered) WriteCans(waiting[i], BLK_CANCEL_RUN);
        waiting.erase(waiting.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  for (int16_t port : waiting) WriteCans(port, BLK_CANCEL_RUN);
}

}  // namespace xfer
