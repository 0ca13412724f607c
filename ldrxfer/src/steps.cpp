// The steps of a load. Each function runs one step's phase and returns; a
// step that waits looks again on the next call.
//
// The size a loader reports stands for the file when it is the file's size.
// An XMODEM load cannot tell the pad of the last block from data, so there
// it also stands when it is longer by no more than the pad of the file's
// last 128-byte block (a loader that keeps the pad). A loader that drops
// trailing pad characters (U-Boot's loadx does) drops those the file itself
// ends with too and does not store them: such a size is short, and the load
// fails with a word on why (YMODEM carries the size and loses nothing). The
// verify command covers the file's own size, so the CRC-32 judges every
// byte of it.
#include "steps.h"

#include <algorithm>
#include <cstdio>

#include "blkxfer.h"
#include "block_transfer.h"
#include "console.h"
#include "line_match.h"
#include "portsvc.h"

namespace ldr {
namespace {

constexpr uint32_t kRetryMs = 1000;       // keys pressed again while no prompt comes
constexpr uint32_t kSwitchPauseMs = 100;  // the loader changes its rate meanwhile
constexpr int64_t kXmodemBlock = 128;

bool Passed(uint32_t now, uint32_t point) { return static_cast<int32_t>(now - point) > 0; }

// The step has sent what it waits on: its wait begins, until the deadline
// the load's timeout ahead.
void BeginWait(LoadControl &lc) {
  lc.deadline = PortTickCount() + static_cast<uint32_t>(lc.settings.timeoutMs);
  lc.phase = Phase::kWaiting;
}

bool Matches(const char *pattern, const std::string &line) {
  return pattern != nullptr && MatchLine(pattern, line).has_value();
}

bool Refused(const LoaderRow &row, const std::string &line) {
  for (const char *pattern : row.refusedLines)
    if (Matches(pattern, line)) return true;
  return false;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// The address as the loader takes it: the one it said it loads to, else
// the one given, else the row's word for its own.
std::string AddressArgument(const LoadControl &lc) {
  if (!lc.loadAddress.empty()) return lc.loadAddress;
  if (!lc.settings.address.empty()) return lc.settings.address;
  return RowOf(lc).ownAddress;
}

bool AtLoadRate(const LoadControl &lc) {
  return lc.settings.loadBaud > 0 && lc.settings.loadBaud != lc.settings.consoleBaud;
}

std::string LoadCommand(const LoadControl &lc) {
  const LoaderRow &row = RowOf(lc);
  std::string command =
      lc.settings.protocol == LDR_PROTOCOL_XMODEM ? row.xmodemCommand : row.ymodemCommand;
  if (!lc.settings.address.empty()) command += " " + lc.settings.address;
  if (AtLoadRate(lc)) {
    if (lc.settings.address.empty()) command += std::string(" ") + row.ownAddress;
    command += " " + std::to_string(lc.settings.loadBaud);
  }
  return command;
}

std::string VerifyCommand(const LoadControl &lc) {
  const LoaderRow &row = RowOf(lc);
  const auto size = static_cast<uint32_t>(lc.fileSize);
  char sizeText[16];
  std::snprintf(sizeText, sizeof sizeText, row.sizeInHex ? "0x%x" : "%u", size);
  std::string command = row.verifyCommand;
  const auto put = [&command](const std::string &place, const std::string &text) {
    const size_t at = command.find(place);
    if (at != std::string::npos) command.replace(at, place.size(), text);
  };
  put("{addr}", AddressArgument(lc));
  put("{size}", sizeText);
  return command;
}

// Reopens the port on the device at rate: the port service keeps a line's
// rate from its open.
bool Reopen(int16_t port, LoadControl &lc, int32_t rate) {
  PortClose(port);
  const int16_t r = PortOpen(port, lc.settings.device.c_str(), rate);
  if (r != PORT_OK) {
    lc.portCode = r;
    return false;
  }
  return true;
}

// The board is gone or mute for good: nothing can bring its prompt back.
void LineFailed(LoadControl &lc) {
  lc.failedStep = lc.failedStep == LDR_STEP_IDLE ? lc.step : lc.failedStep;
  lc.detail = "the line failed in step " + std::to_string(lc.step) + " (port code " +
              std::to_string(lc.portCode) + ")";
  Finish(lc, LDR_ERR_LINE);
}

void EndStep(LoadControl &lc, int16_t code) {
  if (lc.steps.empty()) return;
  LdrStepRecord &r = lc.steps.back();
  if (lc.running && r.endMs == UINT32_MAX) {
    r.endMs = PortTickCount() - lc.startTick;
    r.code = code;
  }
}

void AfterLoad(LoadControl &lc) {
  if (lc.settings.verify) {
    Enter(lc, LDR_STEP_VERIFY);
  } else if (!lc.settings.then.empty()) {
    Enter(lc, LDR_STEP_THEN);
  } else {
    Finish(lc, LDR_OK);
  }
}

// Reads the console until a line or nothing; false (the load has ended)
// when the port failed.
bool NextLine(int16_t port, LoadControl &lc, std::string &line, bool &got) {
  const ConsoleEvent e = ReadConsole(port, lc, line);
  if (e == ConsoleEvent::kFailed) {
    LineFailed(lc);
    return false;
  }
  got = e == ConsoleEvent::kLine;
  return true;
}

// Takes the console's lines until none is left, each through seen(line),
// which answers true when the line ended the step's wait (it moved the
// load on). Answers true while the step goes on waiting: every line taken
// and none ended the wait; false when a line ended it or the port failed
// (the load has ended).
template <class Seen>
bool TakeLines(int16_t port, LoadControl &lc, Seen seen) {
  std::string line;
  bool got = false;
  while (true) {
    if (!NextLine(port, lc, line, got)) return false;
    if (!got) return true;
    if (seen(line)) return false;
  }
}

// Takes the console's lines for what the console learns from them (the
// prompt): false when the port failed.
bool TakeLines(int16_t port, LoadControl &lc) {
  return TakeLines(port, lc, [](const std::string &) { return false; });
}

// A ready line: the loader waits for the file (at the address it names,
// when it names one), and the transfer begins. False for any other line.
bool ReadyForFile(LoadControl &lc, const std::string &line) {
  const auto ready = MatchLine(RowOf(lc).readyLine, line);
  if (!ready) return false;
  lc.loadAddress = CaptureText(*ready, "addr");
  lc.loaderReceiving = true;
  Enter(lc, LDR_STEP_TRANSFER);
  return true;
}

// A size line: the size the loader says it loaded is kept. False for any
// other line.
bool NoteSize(LoadControl &lc, const std::string &line) {
  const auto size = MatchLine(RowOf(lc).sizeLine, line);
  if (!size) return false;
  if (const auto n = CaptureNumber(*size, "size", false)) lc.loadedSize = *n;
  return true;
}

enum class PromptWait { kWaiting, kSettled, kTimedOut, kEnded };

// The wait for the prompt of StepPrompt and StepRecover, at now: the
// console's lines taken, then the prompt has settled, or the deadline has
// passed, or else press() presses the keys again each kRetryMs. kEnded
// when the line failed (the load has ended).
template <class Press>
PromptWait AwaitPrompt(int16_t port, LoadControl &lc, uint32_t now, Press press) {
  if (!TakeLines(port, lc)) return PromptWait::kEnded;
  if (PromptSettled(lc, PortTickCount())) return PromptWait::kSettled;
  if (Passed(now, lc.deadline)) return PromptWait::kTimedOut;
  if (Passed(now, lc.retryAt)) {
    if (!press()) {
      LineFailed(lc);
      return PromptWait::kEnded;
    }
    lc.retryAt = now + kRetryMs;
  }
  return PromptWait::kWaiting;
}

}  // namespace

void Enter(LoadControl &lc, int16_t step) {
  EndStep(lc, LDR_OK);
  lc.step = step;
  lc.phase = Phase::kBegin;
  if (lc.steps.size() < LDR_MAX_STEPS) {
    const uint32_t at = PortTickCount() - lc.startTick;
    lc.steps.push_back({step, LDR_OK, at, UINT32_MAX});
  }
}

void Finish(LoadControl &lc, int16_t code) {
  EndStep(lc, lc.step == LDR_STEP_RECOVER ? LDR_OK : code);
  lc.lastCode = code;
  if (code == LDR_OK) lc.failedStep = LDR_STEP_IDLE;
  lc.running = false;
  lc.step = LDR_STEP_IDLE;
  lc.phase = Phase::kBegin;
}

void Fail(LoadControl &lc, int16_t code, const std::string &detail, bool atPrompt) {
  EndStep(lc, code);
  if (lc.failedStep == LDR_STEP_IDLE) lc.failedStep = lc.step;
  lc.detail = detail;
  if (atPrompt) {
    Finish(lc, code);
    return;
  }
  lc.pendingCode = code;
  Enter(lc, LDR_STEP_RECOVER);
}

void Cancel(int16_t port, LoadControl &lc) {
  if (!lc.running) return;
  if (lc.step == LDR_STEP_RECOVER) {  // a second cancel: stop now
    if (lc.rateSwitched) Reopen(port, lc, lc.settings.consoleBaud);
    Finish(lc, lc.pendingCode == LDR_OK ? LDR_ERR_CANCELLED : lc.pendingCode);
    return;
  }
  char name[32];
  LDRSTEPNAME(lc.step, name, sizeof name);
  Fail(lc, LDR_ERR_CANCELLED, std::string("cancelled in step ") + name, false);
}

bool SizeMatches(const LoadControl &lc, int64_t reported) {
  if (reported == lc.fileSize) return true;
  if (lc.settings.protocol != LDR_PROTOCOL_XMODEM) return false;
  const int64_t tail = lc.fileSize % kXmodemBlock;
  const int64_t pad = tail == 0 ? 0 : kXmodemBlock - tail;
  return reported > lc.fileSize && reported - lc.fileSize <= pad;
}

void StepPrompt(int16_t port, LoadControl &lc) {
  const LoaderRow &row = RowOf(lc);
  const uint32_t now = PortTickCount();
  const std::string keys = std::string(row.interrupt) + row.lineEnd;
  if (lc.phase == Phase::kBegin) {
    PortRxClear(port);
    lc.partial.clear();
    if (!TypeKeys(port, lc, keys)) return LineFailed(lc);
    BeginWait(lc);
    lc.retryAt = now + kRetryMs;
    return;
  }
  switch (AwaitPrompt(port, lc, now, [&] { return TypeKeys(port, lc, keys); })) {
    case PromptWait::kSettled:
      return Enter(lc, LDR_STEP_LOAD_COMMAND);
    case PromptWait::kTimedOut:
      // The keys went again and again for the whole wait: recovering would
      // only repeat them.
      return Fail(lc, LDR_ERR_NO_PROMPT, "no prompt \"" + PromptOf(lc) + "\" in time", true);
    case PromptWait::kWaiting:
    case PromptWait::kEnded:
      return;
  }
}

void StepLoadCommand(int16_t port, LoadControl &lc) {
  const LoaderRow &row = RowOf(lc);
  if (lc.phase == Phase::kBegin) {
    if (!TypeCommand(port, lc, LoadCommand(lc))) return LineFailed(lc);
    return BeginWait(lc);
  }
  const bool waiting = TakeLines(port, lc, [&](const std::string &line) {
    if (ReadyForFile(lc, line)) return true;
    if (Matches(row.switchLine, line)) {
      Enter(lc, LDR_STEP_RATE_SWITCH);
      return true;
    }
    if (Refused(row, line)) {
      Fail(lc, LDR_ERR_REFUSED, "the loader said: " + line, false);
      return true;
    }
    return false;
  });
  if (!waiting) return;
  if (PromptAnswered(lc))
    return Fail(lc, LDR_ERR_REFUSED, "the loader came back to its prompt without loading", true);
  if (Passed(PortTickCount(), lc.deadline))
    Fail(lc, LDR_ERR_NOT_READY, "no \"ready\" line from the loader in time", false);
}

void StepRateSwitch(int16_t port, LoadControl &lc) {
  const LoaderRow &row = RowOf(lc);
  const uint32_t now = PortTickCount();
  switch (lc.phase) {
    case Phase::kBegin:
      if (lc.settings.device.empty() || !Reopen(port, lc, lc.settings.loadBaud)) {
        if (!lc.settings.device.empty() && !Reopen(port, lc, lc.settings.consoleBaud))
          return LineFailed(lc);
        return Fail(lc, LDR_ERR_BAUD,
                    "cannot open the line at " + std::to_string(lc.settings.loadBaud), false);
      }
      lc.rateSwitched = true;
      lc.retryAt = now + kSwitchPauseMs;
      lc.phase = Phase::kPausing;
      return;
    case Phase::kPausing:
      if (!Passed(now, lc.retryAt)) return;
      lc.partial.clear();
      if (!TypeKeys(port, lc, row.switchKey)) return LineFailed(lc);
      return BeginWait(lc);
    default:
      break;
  }
  if (!TakeLines(port, lc, [&lc](const std::string &line) { return ReadyForFile(lc, line); }))
    return;
  if (Passed(now, lc.deadline)) Fail(lc, LDR_ERR_BAUD, "no \"ready\" line at the load rate", false);
}

void StepTransfer(int16_t port, LoadControl &lc) {
  if (lc.phase == Phase::kBegin) {
    const int16_t r = StartBlockTransfer(port, lc);
    if (r != BLK_OK) {
      lc.blockCode = r;
      return Fail(lc, LDR_ERR_TRANSFER, "the block engine did not start", false);
    }
    lc.phase = Phase::kWaiting;
  }
  std::string text;
  switch (DriveBlockTransfer(port, lc, text)) {
    case BlockProgress::kRunning:
      return;
    case BlockProgress::kDone:
      lc.loaderReceiving = false;
      return Enter(lc, lc.rateSwitched ? LDR_STEP_RATE_RETURN : LDR_STEP_SIZE);
    case BlockProgress::kFailed:
      Fail(lc, LDR_ERR_TRANSFER, text.empty() ? "the block transfer failed" : text, false);
  }
}

void StepRateReturn(int16_t port, LoadControl &lc) {
  const LoaderRow &row = RowOf(lc);
  const uint32_t now = PortTickCount();
  if (lc.phase == Phase::kBegin) {
    lc.linesSinceTyped = 0;
    BeginWait(lc);
  }
  if (lc.phase == Phase::kPausing) {
    if (!Passed(now, lc.retryAt)) return;
    if (!TypeKeys(port, lc, row.returnKey)) return LineFailed(lc);
    return Enter(lc, LDR_STEP_SIZE);
  }
  const bool waiting = TakeLines(port, lc, [&](const std::string &line) {
    NoteSize(lc, line);
    if (!Matches(row.returnLine, line)) return false;
    if (!Reopen(port, lc, lc.settings.consoleBaud)) {
      LineFailed(lc);
      return true;
    }
    lc.rateSwitched = false;
    lc.retryAt = now + kSwitchPauseMs;
    lc.phase = Phase::kPausing;
    return true;
  });
  if (!waiting) return;
  if (Passed(now, lc.deadline)) {
    if (!Reopen(port, lc, lc.settings.consoleBaud)) return LineFailed(lc);
    lc.rateSwitched = false;
    Fail(lc, LDR_ERR_BAUD, "the loader did not ask to return to the console's rate", false);
  }
}

void StepSize(int16_t port, LoadControl &lc) {
  const LoaderRow &row = RowOf(lc);
  if (lc.phase == Phase::kBegin) {
    lc.linesSinceTyped = 0;
    BeginWait(lc);
  }
  const bool waiting = TakeLines(port, lc, [&](const std::string &line) {
    if (NoteSize(lc, line) || !Matches(row.abortedLine, line)) return false;
    Fail(lc, LDR_ERR_TRANSFER, "the loader said: " + line, false);
    return true;
  });
  if (!waiting) return;
  if (PromptAnswered(lc)) {
    if (lc.loadedSize < 0) return Fail(lc, LDR_ERR_NO_SIZE, "the loader gave no size line", true);
    if (!SizeMatches(lc, lc.loadedSize)) {
      std::string why = "the loader loaded " + std::to_string(lc.loadedSize) +
                        " bytes, the file has " + std::to_string(lc.fileSize);
      if (lc.settings.protocol == LDR_PROTOCOL_XMODEM && lc.loadedSize < lc.fileSize &&
          lc.fileSize - lc.loadedSize <= lc.trailingPad)
        why += ": it took the 0x1A bytes the file ends with for XMODEM's pad (YMODEM keeps them)";
      return Fail(lc, LDR_ERR_SIZE_MISMATCH, why, true);
    }
    return AfterLoad(lc);
  }
  if (Passed(PortTickCount(), lc.deadline))
    Fail(lc, lc.loadedSize < 0 ? LDR_ERR_NO_SIZE : LDR_ERR_TIMED_OUT,
         "no prompt after the load in time", false);
}

void StepVerify(int16_t port, LoadControl &lc) {
  const LoaderRow &row = RowOf(lc);
  if (lc.phase == Phase::kBegin) {
    if (!TypeCommand(port, lc, VerifyCommand(lc))) return LineFailed(lc);
    return BeginWait(lc);
  }
  const bool waiting = TakeLines(port, lc, [&](const std::string &line) {
    if (const auto crc = MatchLine(row.crcLine, line)) {
      if (const auto n = CaptureNumber(*crc, "crc", true)) lc.boardCrc = *n;
    }
    return false;
  });
  if (!waiting) return;
  if (PromptAnswered(lc)) {
    if (lc.boardCrc < 0) return Fail(lc, LDR_ERR_NO_CRC, "the loader printed no CRC-32 line", true);
    if (static_cast<uint32_t>(lc.boardCrc) != lc.fileCrc)
      return Fail(lc, LDR_ERR_CRC_MISMATCH,
                  "CRC-32 of the board " + Hex(static_cast<uint32_t>(lc.boardCrc)) +
                      ", of the file " + Hex(lc.fileCrc),
                  true);
    lc.verified = true;
    if (lc.settings.then.empty()) return Finish(lc, LDR_OK);
    return Enter(lc, LDR_STEP_THEN);
  }
  if (Passed(PortTickCount(), lc.deadline))
    Fail(lc, lc.boardCrc < 0 ? LDR_ERR_NO_CRC : LDR_ERR_TIMED_OUT,
         "no answer to the verify command in time", false);
}

void StepThen(int16_t port, LoadControl &lc) {
  const std::vector<std::string> &then = lc.settings.then;
  if (lc.phase == Phase::kBegin) {
    if (!TypeCommand(port, lc, then[static_cast<size_t>(lc.thenDone)])) return LineFailed(lc);
    ++lc.thenDone;
    // After the last command the board is the command's (a boot, a jump):
    // no prompt is awaited.
    if (static_cast<size_t>(lc.thenDone) == then.size()) return Finish(lc, LDR_OK);
    return BeginWait(lc);
  }
  if (!TakeLines(port, lc)) return;
  if (PromptAnswered(lc)) {
    lc.phase = Phase::kBegin;
    return;
  }
  if (Passed(PortTickCount(), lc.deadline))
    Fail(lc, LDR_ERR_NO_PROMPT_AFTER,
         "no prompt after \"" + then[static_cast<size_t>(lc.thenDone - 1)] + "\"", false);
}

void StepRecover(int16_t port, LoadControl &lc) {
  const LoaderRow &row = RowOf(lc);
  const uint32_t now = PortTickCount();
  // CANs end a load the loader runs (a loader at its prompt ignores them),
  // then the keys of a person bring the prompt.
  const std::string keys = std::string(row.interrupt) + row.lineEnd;
  if (lc.phase == Phase::kBegin) {
    StopBlockTransfer(port);
    if (lc.rateSwitched) {
      if (!Reopen(port, lc, lc.settings.consoleBaud)) return LineFailed(lc);
      lc.rateSwitched = false;
    }
    // A loader in the middle of a block takes CANs as its data: fill it up.
    if (!SendCans(port, lc, BLK_CANCEL_RUN + (lc.loaderReceiving ? BLK_WIRE_BLOCK_MAX : 0)) ||
        !TypeKeys(port, lc, keys))
      return LineFailed(lc);
    lc.loaderReceiving = false;
    lc.partial.clear();
    BeginWait(lc);
    lc.retryAt = now + kRetryMs;
    return;
  }
  const auto press = [&] { return SendCans(port, lc, BLK_CANCEL_RUN) && TypeKeys(port, lc, keys); };
  switch (AwaitPrompt(port, lc, now, press)) {
    case PromptWait::kSettled:
      return Finish(lc, lc.pendingCode);
    case PromptWait::kTimedOut:
      lc.detail += "; the prompt did not come back";
      return Finish(lc, lc.pendingCode);
    case PromptWait::kWaiting:
    case PromptWait::kEnded:
      return;
  }
}

int64_t NextTimerMs(int16_t port, const LoadControl &lc) {
  if (!lc.running) return -1;
  if (lc.step == LDR_STEP_TRANSFER && lc.phase != Phase::kBegin) return BlockNextTimerMs(port);
  // A begun step, or lines the console has not taken yet, go on at once.
  if (lc.phase == Phase::kBegin || PortRxCount(port) > 0) return 0;
  const uint32_t now = PortTickCount();
  const auto until = [now](uint32_t point) -> int64_t {
    const auto left = static_cast<int32_t>(point - now);
    return left < 0 ? 0 : left + 1;  // a point has passed when the clock is later
  };
  if (lc.phase == Phase::kPausing) return until(lc.retryAt);
  int64_t next = until(lc.deadline);
  if (lc.step == LDR_STEP_PROMPT || lc.step == LDR_STEP_RECOVER) {
    next = std::min(next, until(lc.retryAt));
    if (lc.partial == PromptOf(lc)) next = std::min(next, until(SettleTick(lc)));
  }
  return next;
}

}  // namespace ldr
