// The sender: ZRQINIT until the receiver's ZRINIT, then for each queued file
// ZFILE, the data in subpackets from the offset the receiver asks for, and
// ZEOF; ZFIN and "OO" at the end of the batch.
#include <algorithm>

#include "crc.h"
#include "engine.h"
#include "file_calls.h"
#include "message_log.h"
#include "portsvc.h"
#include "wire.h"

namespace zm {
namespace {

constexpr int32_t kCrcChunk = 65536;   // bytes of a file read a step for a ZCRC answer
constexpr int kSubpacketsPerStep = 4;  // at most this many subpackets a step
constexpr uint32_t kLargestOffset = 0xFFFFFFFFu;
constexpr uint8_t kAutostart[] = {'r', 'z', '\r'};

// What the sender says to the receiver's ZFIN before it goes: over and out.
constexpr uint8_t kOverAndOut[] = {'O', 'O'};

void SendFileFrame(PortRecord &r) {
  SendBinary(r, Header::Flags(Frame::kFile, kConvBinary));
  uint8_t info[kMaxSubpacket];
  const int32_t n =
      FormatFileInfo(info, static_cast<int32_t>(sizeof info), r.fileName.c_str(), r.fileSize,
                     r.fileMtime, r.fileMode, static_cast<int32_t>(r.queue.size() + 1), r.fileSize);
  AppendSubpacket(r.out, info, n, SubEnd::kCrcw, r.crc32, r.escaper);
  ArmTimer(r, r.settings.timeoutMs);
}

void SendEof(PortRecord &r) {
  SendBinary(r, Header::At(Frame::kEof, static_cast<uint32_t>(r.position)));
  r.state = State::kTxAwaitEofReply;
  ArmTimer(r, r.settings.timeoutMs);
}

void SendSinit(PortRecord &r) {
  SendBinary(r, Header::Flags(Frame::kSinit, kTescCtl));
  const uint8_t attention = 0;  // no attention string: an empty text
  AppendSubpacket(r.out, &attention, 1, SubEnd::kCrcw, r.crc32, r.escaper);
  ArmTimer(r, r.settings.timeoutMs);
}

// Sends the data from offset on: a new ZDATA frame.
void StartData(PortRecord &r, int64_t offset) {
  if (!common::SeekTo(r.fd, offset)) {
    EndFile(r, ZM_ERR_DISK_READ);
    Finish(r, ZM_ERR_DISK_READ);
    return;
  }
  r.position = offset;
  r.acked = offset;
  r.runStart = offset;
  r.recentCount = 0;
  r.recentNext = 0;
  SendBinary(r, Header::At(Frame::kData, static_cast<uint32_t>(offset)));
  r.state = State::kTxData;
  StopTimer(r);
}

// Whether a position the receiver names (ZACK, ZRPOS) can be where its
// copy stands: at or before the start of the frame under way (a stale
// answer), at the end of one of its subpackets, or at the file's end. A
// position between two subpacket ends means the receiver counted bytes
// that were never sent: a subpacket damaged so that its CRC still fitted
// (a byte added, about 1 in 65536 with CRC-16). Going on from there would
// leave its copy wrong at the right length; the transfer ends instead.
bool SubpacketEndedAt(const PortRecord &r, int64_t at) {
  // Streaming, every subpacket but the last has the set size.
  if (r.window == 0) return (at - r.runStart) % r.settings.subpacket == 0;
  // With a window, the subpacket that reaches its edge is cut there: the
  // latest ends are remembered, and one older than all of them cannot be
  // checked.
  const size_t oldest = r.recentCount < r.recentEnds.size() ? 0 : r.recentNext;
  if (r.recentCount == 0 || at < r.recentEnds[oldest]) return true;
  for (size_t i = 0; i < r.recentCount; ++i)
    if (r.recentEnds[i] == at) return true;
  return false;
}

bool ReceiverPositionFits(PortRecord &r, int64_t at) {
  if (at <= r.runStart || at == r.fileSize) return true;
  if (SubpacketEndedAt(r, at)) return true;
  Log(r, 0, "!COM%d: %s: the receiver is at %lld, where no subpacket ended: its copy is damaged",
      r.port + 1, r.fileName.c_str(), static_cast<long long>(at));
  Finish(r, ZM_ERR_PROTOCOL);
  return false;
}

// Goes back to offset on the receiver's word: what is queued for the line
// goes, and a new frame starts there.
void Restart(PortRecord &r, uint32_t offset) {
  if (offset > r.fileSize) {
    Finish(r, ZM_ERR_PROTOCOL);
    return;
  }
  if (offset == r.lastRestart) {
    if (++r.tries > r.settings.retries) {
      Finish(r, ZM_ERR_RETRY_LIMIT);
      return;
    }
  } else {
    r.tries = 0;
  }
  r.lastRestart = offset;
  PortTxClear(r.port);
  r.out.clear();
  ++r.restarts;
  PushEvent(r, ZM_EVENT_RESTART, ZM_OK, offset);
  Log(r, 1, "COM%d: %s restarts at %lu", r.port + 1, r.fileName.c_str(),
      static_cast<unsigned long>(offset));
  StartData(r, offset);
}

void NextFile(PortRecord &r) {
  if (r.queue.empty()) {
    if (r.batchEnded) {
      SendHex(r, Header::At(Frame::kFin, 0));
      r.state = State::kTxAwaitFin;
      r.tries = 0;
      ArmTimer(r, r.settings.timeoutMs);
    } else if (!r.timerArmed) {
      ArmTimer(r, r.settings.startupMs);  // the host must hand the next file in time
    }
    return;
  }
  StopTimer(r);
  const QueuedFile next = r.queue.front();
  r.queue.pop_front();
  r.fileName = next.name;
  r.fileSize = -1;
  r.fileMtime = 0;
  r.fileMode = 0;
  r.position = 0;
  r.acked = 0;
  r.lastRestart = kLargestOffset;
  r.tries = 0;
  r.fd = common::OpenToSend(next.path.c_str());
  r.fileOpen = true;
  int16_t fault = ZM_OK;
  if (r.fd < 0) {
    fault = ZM_ERR_CANNOT_OPEN;
  } else {
    r.fileSize = common::FileLength(r.fd);
    if (r.fileSize < 0)
      fault = ZM_ERR_DISK_READ;
    else if (r.fileSize > kLargestOffset)
      fault = ZM_ERR_TOO_LARGE;
  }
  if (fault == ZM_OK && r.settings.keepTimes) {
    int64_t mtime = 0;
    uint32_t mode = 0;
    if (common::FileTimeAndMode(r.fd, mtime, mode)) {
      r.fileMtime = mtime;
      r.fileMode = mode;
    }
  }
  PushEvent(r, ZM_EVENT_FILE_BEGIN, ZM_OK, 0);
  if (fault != ZM_OK) {
    EndFile(r, fault);
    return;  // the next file on the next step
  }
  Log(r, 1, "COM%d: sending %s, %lld bytes", r.port + 1, r.fileName.c_str(),
      static_cast<long long>(r.fileSize));
  SendFileFrame(r);
  r.state = State::kTxAwaitFileReply;
}

void TakeRinit(PortRecord &r, const Header &h) {
  const uint8_t flags = h.p[kZf0];
  r.crc32 = r.settings.crc32 && (flags & kCanFc32) != 0;
  r.escaper.SetEscCtl(r.settings.escCtl || (flags & kEscCtl) != 0);
  r.overlappedIo = (flags & kCanOvio) != 0;
  const int32_t buffer = h.p[0] | h.p[1] << 8;
  r.window = r.settings.window > 0 ? r.settings.window : buffer;
  Log(r, 1, "COM%d: receiver flags %x buffer %d: CRC-%d%s", r.port + 1, flags, buffer,
      r.crc32 ? 32 : 16, r.escaper.escCtl() ? ", all controls escaped" : "");
  StopTimer(r);
  if (r.settings.escCtl) {
    SendSinit(r);
    r.state = State::kTxAwaitSinitAck;
  } else {
    r.state = State::kTxNextFile;
  }
}

// A retry of what the state awaits an answer to; false when the retries
// are used up (the transfer has ended).
bool Retry(PortRecord &r) {
  if (++r.tries > r.settings.retries) {
    Finish(r, ZM_ERR_RETRY_LIMIT);
    return false;
  }
  return true;
}

bool Stalled(const PortRecord &r) { return r.window > 0 && r.position - r.acked >= r.window; }

bool LineHasRoom(const PortRecord &r) {
  const int16_t queued = PortTxCount(r.port);
  return queued >= 0 && queued + static_cast<int64_t>(r.out.size()) <= r.settings.subpacket;
}

void SendSubpackets(PortRecord &r) {
  uint8_t data[kMaxSubpacket];
  for (int i = 0; i < kSubpacketsPerStep && r.state == State::kTxData; ++i) {
    if (Stalled(r)) {
      if (!r.timerArmed) ArmTimer(r, r.settings.timeoutMs);
      return;
    }
    if (!LineHasRoom(r)) return;
    // A window (the receiver's buffer) is never overrun, not even by the
    // subpacket that reaches its edge.
    int64_t left = r.fileSize - r.position;
    if (r.window > 0) left = std::min<int64_t>(left, r.window - (r.position - r.acked));
    const auto want = static_cast<int32_t>(std::min<int64_t>(r.settings.subpacket, left));
    const int32_t n = common::ReadFull(r.fd, data, want);
    if (n < 0) {
      Finish(r, ZM_ERR_DISK_READ);
      return;
    }
    // A file that shrank while it was sent ends where its bytes end.
    const bool last = n < want || r.position + n >= r.fileSize;
    SubEnd end = SubEnd::kCrcg;
    if (last)
      end = SubEnd::kCrce;
    else if (!r.overlappedIo)
      end = SubEnd::kCrcw;
    else if (r.window > 0)
      end = SubEnd::kCrcq;
    AppendSubpacket(r.out, data, n, end, r.crc32, r.escaper);
    r.position += n;
    r.totalBytes += n;
    if (r.window > 0) {
      r.recentEnds[r.recentNext] = r.position;
      r.recentNext = (r.recentNext + 1) % r.recentEnds.size();
      r.recentCount = std::min(r.recentCount + 1, r.recentEnds.size());
    }
    if (last) {
      if (n < want) r.fileSize = r.position;
      SendEof(r);
    } else if (end == SubEnd::kCrcw) {
      r.state = State::kTxAwaitAck;
      ArmTimer(r, r.settings.timeoutMs);
    }
  }
}

void AnswerCrc(PortRecord &r) {
  uint8_t data[4096];
  int32_t budget = kCrcChunk;
  while (budget > 0 && r.crcDone < r.crcLength) {
    const auto want = static_cast<int32_t>(
        std::min<int64_t>(static_cast<int64_t>(sizeof data), r.crcLength - r.crcDone));
    const int32_t n = common::ReadFull(r.fd, data, want);
    if (n <= 0) break;  // the file shrank: the CRC of what there is
    r.crcRun = Crc32Run(data, static_cast<size_t>(n), r.crcRun);
    r.crcDone += n;
    budget -= n;
    if (n < want) r.crcLength = r.crcDone;
  }
  if (r.crcDone < r.crcLength) return;
  SendHex(r, Header::At(Frame::kCrc, ~r.crcRun));
  r.state = State::kTxAwaitFileReply;
  ArmTimer(r, r.settings.timeoutMs);
}

}  // namespace

void SenderBegin(PortRecord &r) {
  r.out.assign(kAutostart, kAutostart + sizeof kAutostart);
  SendHex(r, Header::At(Frame::kRqinit, 0));
  r.state = State::kTxAwaitRinit;
  ArmTimer(r, r.settings.timeoutMs);
}

bool SenderHasWork(const PortRecord &r) {
  switch (r.state) {
    case State::kTxNextFile:
      return !r.queue.empty() || r.batchEnded;
    case State::kTxCrcAnswer:
      return true;
    case State::kTxData:
      return !Stalled(r) && LineHasRoom(r);
    default:
      return false;
  }
}

void SenderWork(PortRecord &r) {
  switch (r.state) {
    case State::kTxNextFile:
      NextFile(r);
      break;
    case State::kTxCrcAnswer:
      AnswerCrc(r);
      break;
    case State::kTxData:
      SendSubpackets(r);
      break;
    default:
      break;
  }
}

void SenderOnFrame(PortRecord &r, Got got) {
  if (got != Got::kHeader) return;  // damage on the way back: the timers recover
  const Header &h = r.reader.header();
  switch (h.type) {
    case Frame::kCan:
    case Frame::kAbort:
      Finish(r, ZM_ERR_CANCELLED);
      return;
    case Frame::kFerr:
      Finish(r, ZM_ERR_REMOTE_FILE);
      return;
    case Frame::kCommand:
    case Frame::kStderr:
      Finish(r, ZM_ERR_COMMAND_REFUSED);
      return;
    default:
      break;
  }
  switch (r.state) {
    case State::kTxAwaitRinit:
      if (h.type == Frame::kRinit)
        TakeRinit(r, h);
      else if (h.type == Frame::kNak)
        SendHex(r, Header::At(Frame::kRqinit, 0));
      break;
    case State::kTxAwaitSinitAck:
      if (h.type == Frame::kAck) {
        StopTimer(r);
        r.state = State::kTxNextFile;
      } else if (h.type == Frame::kNak && Retry(r)) {
        SendSinit(r);
      }
      break;
    case State::kTxAwaitFileReply:
    case State::kTxCrcAnswer:
      if (h.type == Frame::kRpos) {
        const uint32_t offset = std::min<uint32_t>(h.Position(), static_cast<uint32_t>(r.fileSize));
        if (offset > 0) {
          r.resumedBytes += offset;
          PushEvent(r, ZM_EVENT_RESUME, ZM_OK, offset);
        }
        r.lastRestart = offset;
        StartData(r, offset);
      } else if (h.type == Frame::kSkip) {
        EndFile(r, ZM_ERR_SKIPPED);
        StopTimer(r);
        r.state = State::kTxNextFile;
      } else if (h.type == Frame::kCrc) {
        const int64_t asked = h.Position();
        r.crcLength = asked == 0 ? r.fileSize : std::min<int64_t>(asked, r.fileSize);
        r.crcDone = 0;
        r.crcRun = kCrc32Start;
        if (!common::SeekTo(r.fd, 0)) {
          Finish(r, ZM_ERR_DISK_READ);
          return;
        }
        StopTimer(r);
        r.state = State::kTxCrcAnswer;
      } else if (h.type == Frame::kNak && r.state == State::kTxAwaitFileReply) {
        // (A ZRINIT here is most often the second answer to our first
        // ZRQINIT: the timer, not it, sends ZFILE again.)
        if (Retry(r)) SendFileFrame(r);
      }
      break;
    case State::kTxData:
    case State::kTxAwaitAck:
    case State::kTxAwaitEofReply:
      if ((h.type == Frame::kRpos || h.type == Frame::kAck) &&
          !ReceiverPositionFits(r, h.Position()))
        return;
      if (h.type == Frame::kRpos) {
        Restart(r, h.Position());
      } else if (h.type == Frame::kAck) {
        const int64_t at = h.Position();
        if (at > r.acked && at <= r.position) r.acked = at;
        if (r.state == State::kTxAwaitAck)
          StartData(r, r.position);
        else if (r.state == State::kTxData)
          StopTimer(r);
      } else if (h.type == Frame::kSkip) {
        PortTxClear(r.port);
        r.out.clear();
        EndFile(r, ZM_ERR_SKIPPED);
        StopTimer(r);
        r.state = State::kTxNextFile;
      } else if (r.state == State::kTxAwaitEofReply && h.type == Frame::kRinit) {
        EndFile(r, r.position < r.fileSize ? ZM_ERR_FILE_SHORT : ZM_OK);
        StopTimer(r);
        r.state = State::kTxNextFile;
      } else if (r.state == State::kTxAwaitEofReply && h.type == Frame::kNak) {
        if (Retry(r)) SendEof(r);
      }
      break;
    case State::kTxAwaitFin:
      if (h.type == Frame::kFin) {
        r.out.insert(r.out.end(), kOverAndOut, kOverAndOut + sizeof kOverAndOut);
        Finish(r, ZM_OK);
      } else if ((h.type == Frame::kNak || h.type == Frame::kRinit) && Retry(r)) {
        SendHex(r, Header::At(Frame::kFin, 0));
        ArmTimer(r, r.settings.timeoutMs);
      }
      break;
    default:
      break;
  }
}

void SenderOnTimer(PortRecord &r) {
  switch (r.state) {
    case State::kTxAwaitRinit:
      if (Passed(PortTickCount(), r.startupEnd)) {
        Finish(r, ZM_ERR_TIMED_OUT);
        return;
      }
      SendHex(r, Header::At(Frame::kRqinit, 0));
      ArmTimer(r, r.settings.timeoutMs);
      break;
    case State::kTxAwaitSinitAck:
      if (Retry(r)) SendSinit(r);
      break;
    case State::kTxNextFile:
      Finish(r, ZM_ERR_TIMED_OUT);
      break;
    case State::kTxAwaitFileReply:
      if (Retry(r)) SendFileFrame(r);
      break;
    case State::kTxData:
    case State::kTxAwaitAck:
      // No ZACK for the window: go back to what was acknowledged.
      if (!Retry(r)) return;
      PortTxClear(r.port);
      r.out.clear();
      ++r.restarts;
      PushEvent(r, ZM_EVENT_RESTART, ZM_OK, r.acked);
      StartData(r, r.acked);
      break;
    case State::kTxAwaitEofReply:
      if (Retry(r)) SendEof(r);
      break;
    case State::kTxAwaitFin:
      if (++r.tries > r.settings.retries) {
        // Every file was confirmed by the ZRINIT after its ZEOF: the batch
        // arrived, only the receiver's goodbye is missing.
        Log(r, 0, "COM%d: no ZFIN from the receiver", r.port + 1);
        Finish(r, ZM_OK);
        return;
      }
      SendHex(r, Header::At(Frame::kFin, 0));
      ArmTimer(r, r.settings.timeoutMs);
      break;
    default:
      break;
  }
}

}  // namespace zm
