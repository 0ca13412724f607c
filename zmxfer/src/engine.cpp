// Sending frames, the timer and the end of a transfer.
#include <algorithm>

#include "engine.h"

#include "file_calls.h"
#include "message_log.h"
#include "portsvc.h"
#include "wire.h"

namespace zm {
namespace {

// PortWriteBlock takes at most this many bytes a call.
constexpr size_t kWriteChunk = 16384;

// Codes after which the far end knows the transfer is over: it said so, or
// the line is gone. Everything else is told with the abort sequence.
bool FarEndKnows(int16_t code) {
  return code == ZM_OK || code == ZM_ERR_CANCELLED || code == ZM_ERR_REMOTE_FILE ||
         (code < 0 && code > ZM_ERR_LAST);
}

}  // namespace

void SendHex(PortRecord &r, const Header &h) {
  Log(r, 2, "COM%d: > %s %lu", r.port + 1, FrameName(static_cast<uint8_t>(h.type)),
      static_cast<unsigned long>(h.Position()));
  AppendHexHeader(r.out, h);
}

void SendBinary(PortRecord &r, const Header &h) {
  Log(r, 2, "COM%d: > %s %lu", r.port + 1, FrameName(static_cast<uint8_t>(h.type)),
      static_cast<unsigned long>(h.Position()));
  AppendBinaryHeader(r.out, h, r.crc32, r.escaper);
}

int16_t Flush(PortRecord &r) {
  size_t done = 0;
  while (done < r.out.size()) {
    const size_t n = std::min(kWriteChunk, r.out.size() - done);
    const int16_t w = PortWriteBlock(r.port, r.out.data() + done, static_cast<int16_t>(n));
    if (w < 0) {
      r.out.clear();
      return w;
    }
    done += n;
  }
  r.txTotal += static_cast<int64_t>(done);
  r.out.clear();
  return ZM_OK;
}

bool Passed(uint32_t now, uint32_t point) { return static_cast<int32_t>(now - point) > 0; }

void ArmTimer(PortRecord &r, int32_t ms) {
  r.deadline = PortTickCount() + static_cast<uint32_t>(ms);
  r.timerArmed = true;
}

void StopTimer(PortRecord &r) { r.timerArmed = false; }

bool TimerDue(const PortRecord &r, uint32_t now) { return r.timerArmed && Passed(now, r.deadline); }

void SendAbort(PortRecord &r) {
  r.out.clear();
  uint8_t bytes[2 * kAbortCans];
  for (int i = 0; i < kAbortCans; ++i) {
    bytes[i] = kZdle;
    bytes[kAbortCans + i] = kBackspace;
  }
  r.out.assign(bytes, bytes + sizeof bytes);
  Flush(r);
}

bool WritePending(PortRecord &r) {
  if (r.pending.empty()) return true;
  const auto n = static_cast<int32_t>(r.pending.size());
  const bool written = common::WriteAll(r.fd, r.pending.data(), n) == n;
  if (!written) {
    r.position -= n;
    r.totalBytes -= n;
  }
  r.pending.clear();
  return written;
}

void EndFile(PortRecord &r, int16_t code) {
  if (!r.fileOpen) return;
  if (!WritePending(r) && code == ZM_OK) code = ZM_ERR_DISK_WRITE;
  r.fileOpen = false;
  common::CloseDescriptor(r.fd);
  r.fd = -1;
  PushEvent(r, ZM_EVENT_FILE_END, code, r.position);
  if (code == ZM_OK) {
    ++r.filesDone;
    Log(r, 1, "COM%d: %s complete, %lld bytes", r.port + 1, r.fileName.c_str(),
        static_cast<long long>(r.position));
  } else {
    if (r.firstFileCode == ZM_OK) r.firstFileCode = code;
    Log(r, 0, "!COM%d: %s: %s (%lld bytes)", r.port + 1, r.fileName.c_str(), StatusText(code),
        static_cast<long long>(r.position));
  }
}

void Finish(PortRecord &r, int16_t code) {
  const int16_t fileCode = code;
  if (code == ZM_OK) code = r.firstFileCode;
  EndFile(r, fileCode);
  if (!FarEndKnows(fileCode))
    SendAbort(r);
  else
    Flush(r);
  r.out.clear();
  r.state = State::kIdle;
  r.lastCode = code;
  StopTimer(r);
  r.queue.clear();
  if (code == ZM_OK) {
    Log(r, 0, "COM%d: transfer complete, %lld files", r.port + 1,
        static_cast<long long>(r.filesDone));
  } else {
    const char *text = StatusText(code);
    Log(r, 0, "!COM%d: Error %d (%s)", r.port + 1, code, text != nullptr ? text : "");
  }
}

}  // namespace zm
