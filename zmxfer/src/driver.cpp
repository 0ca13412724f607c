// The entry points that start, feed, drive and abort a transfer.
#include <cstring>

#include "engine.h"
#include "message_log.h"
#include "portsvc.h"

namespace zm {
namespace {

// Bytes a driver step takes from the line at most: a few subpackets.
constexpr int16_t kReadBudget = 4096;

// Everything of the last transfer goes; the settings, the receive folder
// and the message log stay.
void ResetTransfer(PortRecord &r) {
  r.lastCode = ZM_OK;
  r.firstFileCode = ZM_OK;
  r.reader.Hunt();
  r.escaper = Escaper(r.settings.escCtl);
  r.out.clear();
  r.crc32 = false;
  r.window = 0;
  r.overlappedIo = true;
  r.timerArmed = false;
  r.lastRxAt = PortTickCount();
  r.pausedRun = false;
  r.startupEnd = PortTickCount() + static_cast<uint32_t>(r.settings.startupMs);
  r.tries = 0;
  r.queue.clear();
  r.namesTaken.clear();
  r.batchEnded = false;
  r.fd = -1;
  r.pending.clear();
  r.fileName.clear();
  r.fileSize = -1;
  r.fileMtime = 0;
  r.fileMode = 0;
  r.position = r.acked = 0;
  r.crcLength = r.crcDone = 0;
  r.crcRun = 0;
  r.lastRestart = 0xFFFFFFFFu;
  r.fileOpen = r.resuming = r.rposPending = false;
  r.mergeAt = -1;
  r.mergeMark = r.mergeLength = -1;
  r.partCrc = 0;
  r.partLength = 0;
  r.sinitFlags = 0;
  r.oSeen = 0;
  r.filesDone = r.restarts = r.resumedBytes = r.totalBytes = 0;
  r.errors = r.rxTotal = r.txTotal = r.eventsLost = 0;
  r.eventRead = r.eventCount = 0;
}

// Takes what the line holds, up to the budget, through the frame reader.
// Answers 0 or the port's code.
int16_t TakeBytes(PortRecord &r) {
  uint8_t buffer[kReadBudget];
  const int16_t n = PortReadBlock(r.port, buffer, kReadBudget);
  if (n == PORT_NO_DATA || n == 0) return ZM_OK;
  if (n < 0) return n;
  r.rxTotal += n;
  const bool sender = IsSender(r.state);
  // A subpacket may take longer than the wait on a slow line: the wait
  // runs from its last byte, not from its header. Only bytes that follow
  // others closely count as a subpacket still arriving: a sender's
  // repeated ZEOF, read as data after a lost frame end, must not keep the
  // wait from ever ending. Nor may the rest of such a repetition, close
  // behind its first bytes: after a pause no byte counts until a
  // subpacket ends (a ZEOF sent again each wait kept it open by 1 ms).
  const uint32_t now = PortTickCount();
  if (r.state == State::kRxData) {
    const bool close = static_cast<int32_t>(now - r.lastRxAt) < r.settings.timeoutMs / 2;
    if (!close) r.pausedRun = true;
    if (close && !r.pausedRun) ArmTimer(r, r.settings.timeoutMs);
  }
  r.lastRxAt = now;
  for (int16_t i = 0; i < n && r.state != State::kIdle; ++i) {
    if (r.state == State::kRxData) {  // a subpacket's plain bytes, in one go
      i = static_cast<int16_t>(i + r.reader.TakePlain(buffer + i, n - i));
      if (i == n) break;
    }
    if (!sender) ReceiverOnByte(r, buffer[i]);
    if (r.state == State::kIdle) break;
    const Got got = r.reader.Feed(buffer[i]);
    if (got == Got::kNothing) continue;
    if (got == Got::kHeader)
      Log(r, 2, "COM%d: < %s %lu", r.port + 1,
          FrameName(static_cast<uint8_t>(r.reader.header().type)),
          static_cast<unsigned long>(r.reader.header().Position()));
    if (got == Got::kBadHeader || got == Got::kBadSubpacket) ++r.errors;
    if (got == Got::kCancel) {
      Finish(r, ZM_ERR_CANCELLED);
      break;
    }
    if (sender)
      SenderOnFrame(r, got);
    else
      ReceiverOnFrame(r, got);
  }
  return ZM_OK;
}

}  // namespace
}  // namespace zm

using namespace zm;

extern "C" int16_t ZMSTARTTX(int16_t port) {
  PortRecord *r = Record(port);
  if (r == nullptr) return ZM_ERR_PORT_RANGE;
  if (r->state != State::kIdle) return ZM_ERR_BUSY;
  ResetTransfer(*r);
  SenderBegin(*r);
  const int16_t w = Flush(*r);
  if (w < 0) Finish(*r, w);
  return ZM_OK;
}

extern "C" int16_t ZMSTARTRX(int16_t port) {
  PortRecord *r = Record(port);
  if (r == nullptr) return ZM_ERR_PORT_RANGE;
  if (r->state != State::kIdle) return ZM_ERR_BUSY;
  ResetTransfer(*r);
  ReceiverBegin(*r);
  const int16_t w = Flush(*r);
  if (w < 0) Finish(*r, w);
  return ZM_OK;
}

extern "C" int16_t ZMADDFILE(int16_t port, const char *path, const char *name) {
  PortRecord *r = Record(port);
  if (r == nullptr) return ZM_ERR_PORT_RANGE;
  if (path == nullptr || path[0] == '\0' || std::strlen(path) > ZM_MAX_PATH)
    return ZM_ERR_BAD_ARGUMENT;
  const char *base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  if (name == nullptr || name[0] == '\0') name = base;
  const size_t nameLength = std::strlen(name);
  if (nameLength == 0 || nameLength > ZM_MAX_NAME || std::strchr(name, '/') != nullptr)
    return ZM_ERR_BAD_ARGUMENT;
  if (!IsSender(r->state) || r->batchEnded) return ZM_ERR_BUSY;
  if (r->queue.size() >= ZM_MAX_QUEUED_FILES) return ZM_ERR_QUEUE_FULL;
  r->queue.push_back(QueuedFile{path, name});
  return ZM_OK;
}

extern "C" int16_t ZMENDBATCH(int16_t port) {
  PortRecord *r = Record(port);
  if (r == nullptr) return ZM_ERR_PORT_RANGE;
  if (!IsSender(r->state) || r->batchEnded) return ZM_ERR_BUSY;
  r->batchEnded = true;
  return ZM_OK;
}

extern "C" int16_t ZMDRIVER(int16_t port) {
  PortRecord *r = Record(port);
  if (r == nullptr) return ZM_ERR_PORT_RANGE;
  if (r->state == State::kIdle) return ZM_DRIVER_IDLE;
  const int16_t taken = TakeBytes(*r);
  if (taken < 0 && r->state != State::kIdle) Finish(*r, taken);
  if (r->state == State::kIdle) return ZM_DRIVER_IDLE;
  // A wait for the far end begins once what we sent has left: a long
  // subpacket on a slow line may take longer than the wait itself.
  if (r->timerArmed && PortTxCount(r->port) > 0) {
    const uint32_t from = PortTickCount() + static_cast<uint32_t>(r->settings.timeoutMs);
    if (Passed(from, r->deadline)) r->deadline = from;
  }
  if (TimerDue(*r, PortTickCount())) {
    if (IsSender(r->state))
      SenderOnTimer(*r);
    else
      ReceiverOnTimer(*r);
  }
  if (r->state != State::kIdle) {
    if (IsSender(r->state))
      SenderWork(*r);
    else
      ReceiverWork(*r);
  }
  if (r->state != State::kIdle) {
    const int16_t w = Flush(*r);
    if (w < 0) Finish(*r, w);
  }
  return r->state == State::kIdle ? ZM_DRIVER_IDLE : ZM_DRIVER_BUSY;
}

extern "C" int16_t ZMABORT(int16_t port) {
  PortRecord *r = Record(port);
  if (r == nullptr) return ZM_ERR_PORT_RANGE;
  if (r->state != State::kIdle) Finish(*r, ZM_ERR_ABORTED);
  return ZM_OK;
}
