// The receiver: ZRINIT until a ZFILE, then the file's data from the offset
// it asks for (0, or the length of a matching NAME.part), ZRPOS at its own
// offset after any damage or silence, ZRINIT after each ZEOF, and ZFIN to
// the sender's ZFIN.
#include <algorithm>
#include <cstring>
#include <string>

#include "crc.h"
#include "engine.h"
#include "file_calls.h"
#include "message_log.h"
#include "portsvc.h"
#include "wire.h"

namespace zm {
namespace {

constexpr int32_t kCrcChunk = 65536;  // bytes of NAME.part read a step for its CRC
// How long the closing "OO" is waited for once our ZFIN answered the
// sender's. Every file has ended by then and "OO" only says goodbye (sz's
// does not always come through a pty), so the wait is short.
constexpr int32_t kOoWaitMs = 200;
constexpr int kCrcAsks = 3;  // ZCRC requests before a sender counts as without them
constexpr int64_t kLargestOffset = 0xFFFFFFFF;
constexpr char kPartSuffix[] = ".part";

// A name a sender may give a file to create: not empty, not "." or "..",
// without a folder separator or a control character.
bool IsSafeBaseName(const char *name) {
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char *p = name; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

void SendRinit(PortRecord &r) {
  uint8_t flags = kCanFdx | kCanOvio;
  if (r.settings.crc32) flags |= kCanFc32;
  if (r.settings.escCtl) flags |= kEscCtl;
  Header h = Header::Flags(Frame::kRinit, flags);
  h.p[0] = static_cast<uint8_t>(r.settings.rxBuffer);
  h.p[1] = static_cast<uint8_t>(r.settings.rxBuffer >> 8);
  SendHex(r, h);
  r.state = State::kRxAwaitFile;
  r.reader.Hunt();
  ArmTimer(r, r.settings.timeoutMs);
}

void SendRpos(PortRecord &r) {
  if (!WritePending(r)) {
    Finish(r, ZM_ERR_DISK_WRITE);
    return;
  }
  SendHex(r, Header::At(Frame::kRpos, static_cast<uint32_t>(r.position)));
  r.rposPending = true;
  r.reader.Hunt();
  r.state = State::kRxAwaitData;
  ArmTimer(r, r.settings.timeoutMs);
}

void SendCrcRequest(PortRecord &r) {
  SendHex(r, Header::At(Frame::kCrc, static_cast<uint32_t>(r.partLength)));
  r.state = State::kRxAwaitCrc;
  ArmTimer(r, r.settings.timeoutMs);
}

bool Retry(PortRecord &r) {
  if (++r.tries > r.settings.retries) {
    Finish(r, ZM_ERR_RETRY_LIMIT);
    return false;
  }
  return true;
}

// Refuses the offered file: its end event says why, ZSKIP tells the sender.
void Skip(PortRecord &r, int16_t code) {
  r.fileOpen = true;
  EndFile(r, code);
  SendHex(r, Header::At(Frame::kSkip, 0));
  r.state = State::kRxAwaitFile;
  ArmTimer(r, r.settings.timeoutMs);
}

// Creates the file afresh and asks for its data from byte 0.
void StartFresh(PortRecord &r) {
  r.resuming = false;
  r.position = 0;
  r.fd = common::CreateToReceive(r.receiveDir, r.fileName.c_str(), true);
  if (r.fd < 0) {
    Skip(r, ZM_ERR_CANNOT_OPEN);
    return;
  }
  r.fileOpen = true;
  r.tries = 0;
  SendRpos(r);
}

// The sender's ZEOF offset is below ours: our file holds bytes it never
// sent (damage that checked good), and where they begin is unknown. The
// only offset known good is 0: the file is created afresh and asked for
// from there, never kept or reported whole.
void StartOver(PortRecord &r) {
  Log(r, 0, "!COM%d: %s: %lld bytes, but the sender's end is at %lld: starting over", r.port + 1,
      r.fileName.c_str(), static_cast<long long>(r.position),
      static_cast<long long>(r.reader.header().Position()));
  r.pending.clear();
  common::CloseDescriptor(r.fd);
  r.fd = -1;
  r.fileOpen = false;
  r.totalBytes -= r.position;
  ++r.restarts;
  const int32_t tries = r.tries;
  StartFresh(r);
  r.tries = tries;
}

void TakeFile(PortRecord &r) {
  FileInfo info;
  const bool parsed = ParseFileInfo(r.reader.data(), r.reader.length(), info);
  if (r.fileOpen && parsed && r.fileName == info.name) {
    // The sender did not hear our answer: give it again.
    if (r.resuming)
      SendCrcRequest(r);
    else
      SendRpos(r);
    return;
  }
  if (r.fileOpen) EndFile(r, ZM_ERR_FILE_SHORT);  // a new file before the last one's ZEOF
  r.fileName = parsed ? info.name : "";
  r.fileSize = info.size;
  r.fileMtime = info.mtime;
  r.fileMode = info.mode;
  r.position = 0;
  r.resuming = false;
  PushEvent(r, ZM_EVENT_FILE_BEGIN, ZM_OK, 0);
  Log(r, 1, "COM%d: receiving %s, %lld bytes", r.port + 1, r.fileName.c_str(),
      static_cast<long long>(r.fileSize));
  // A second file under a name this transfer has taken would replace the
  // first before the host has seen it end: refused like an unsafe name.
  if (!parsed || !IsSafeBaseName(info.name) || !r.namesTaken.insert(info.name).second) {
    Skip(r, ZM_ERR_BAD_NAME);
    return;
  }
  if (info.size > kLargestOffset) {
    Skip(r, ZM_ERR_TOO_LARGE);
    return;
  }
  if (r.settings.resume) {
    const std::string part = r.fileName + kPartSuffix;
    const int fd = common::OpenToContinue(r.receiveDir, part.c_str());
    const int64_t length = fd >= 0 ? common::FileLength(fd) : -1;
    if (length > 0 && length <= kLargestOffset && (info.size < 0 || length <= info.size)) {
      r.fd = fd;
      r.fileOpen = true;
      r.resuming = true;
      r.partLength = length;
      r.crcLength = length;
      r.crcDone = 0;
      r.crcRun = kCrc32Start;
      r.tries = 0;
      r.state = State::kRxPartCrc;
      StopTimer(r);
      return;
    }
    common::CloseDescriptor(fd);
    if (length > 0) PushEvent(r, ZM_EVENT_RESUME_MISMATCH, ZM_OK, length);  // longer than the file
  }
  StartFresh(r);
}

void HashPart(PortRecord &r) {
  uint8_t data[4096];
  int32_t budget = kCrcChunk;
  while (budget > 0 && r.crcDone < r.crcLength) {
    const auto want = static_cast<int32_t>(
        std::min<int64_t>(static_cast<int64_t>(sizeof data), r.crcLength - r.crcDone));
    const int32_t n = common::ReadFull(r.fd, data, want);
    if (n <= 0) {
      Finish(r, ZM_ERR_DISK_READ);
      return;
    }
    r.crcRun = Crc32Run(data, static_cast<size_t>(n), r.crcRun);
    r.crcDone += n;
    budget -= n;
  }
  if (r.crcDone < r.crcLength) return;
  r.partCrc = ~r.crcRun;
  SendCrcRequest(r);
}

// The sender's CRC of the first partLength bytes: resume on agreement,
// start over otherwise.
void TakeCrc(PortRecord &r, bool answered, uint32_t crc) {
  const std::string part = r.fileName + kPartSuffix;
  if (answered && crc == r.partCrc &&
      common::RenameInFolder(r.receiveDir, part.c_str(), r.fileName.c_str()) &&
      common::SeekTo(r.fd, r.partLength)) {
    r.resuming = false;
    r.position = r.partLength;
    r.resumedBytes += r.partLength;
    PushEvent(r, ZM_EVENT_RESUME, ZM_OK, r.partLength);
    Log(r, 1, "COM%d: %s resumes at %lld", r.port + 1, r.fileName.c_str(),
        static_cast<long long>(r.partLength));
    r.tries = 0;
    SendRpos(r);
    return;
  }
  common::CloseDescriptor(r.fd);
  r.fd = -1;
  r.fileOpen = false;
  PushEvent(r, ZM_EVENT_RESUME_MISMATCH, ZM_OK, r.partLength);
  Log(r, 1, "COM%d: %s.part differs from the sender's file: starting over", r.port + 1,
      r.fileName.c_str());
  StartFresh(r);
}

// A good CRC-16 subpacket that holds a frame end followed by its own CRC
// is most likely two subpackets run together by a lost ZDLE (their frame
// end and CRC would be stored as data). The first time it is damage; when
// the same one (same offset, length and mark) comes again after our ZRPOS,
// it is the file's own data.
bool LooksMerged(PortRecord &r) {
  const int32_t mark = r.reader.innerEnd();
  if (mark < 0) return false;
  if (r.position == r.mergeAt && mark == r.mergeMark && r.reader.length() == r.mergeLength)
    return false;
  r.mergeAt = r.position;
  r.mergeMark = mark;
  r.mergeLength = r.reader.length();
  Log(r, 1, "COM%d: subpacket at %lld looks like two run together", r.port + 1,
      static_cast<long long>(r.position));
  return true;
}

void Store(PortRecord &r) {
  if (LooksMerged(r)) {
    ++r.errors;
    if (Retry(r)) SendRpos(r);
    return;
  }
  const int32_t n = r.reader.length();
  r.pending.insert(r.pending.end(), r.reader.data(), r.reader.data() + n);
  r.position += n;
  r.totalBytes += n;
  if (r.pending.size() >= kWriteBatch && !WritePending(r)) {
    Finish(r, ZM_ERR_DISK_WRITE);
    return;
  }
  r.tries = 0;
  r.pausedRun = false;
  ArmTimer(r, r.settings.timeoutMs);
  switch (r.reader.end()) {
    case SubEnd::kCrcq:
      SendHex(r, Header::At(Frame::kAck, static_cast<uint32_t>(r.position)));
      break;
    case SubEnd::kCrcw:
      SendHex(r, Header::At(Frame::kAck, static_cast<uint32_t>(r.position)));
      r.state = State::kRxAwaitData;
      break;
    case SubEnd::kCrce:
      r.state = State::kRxAwaitData;
      break;
    case SubEnd::kCrcg:
      break;
  }
}

void FinishFile(PortRecord &r) {
  if (!WritePending(r)) {  // before the file's time is set
    Finish(r, ZM_ERR_DISK_WRITE);
    return;
  }
  const bool whole = r.fileSize < 0 || r.position >= r.fileSize;
  if (whole && r.settings.keepTimes) common::ApplyTimeAndMode(r.fd, r.fileMtime, r.fileMode);
  EndFile(r, whole ? ZM_OK : ZM_ERR_FILE_SHORT);
  r.tries = 0;
  SendRinit(r);
}

void OnHeader(PortRecord &r, const Header &h) {
  switch (h.type) {
    case Frame::kCan:
      Finish(r, ZM_ERR_CANCELLED);
      return;
    case Frame::kAbort:
      SendHex(r, Header::At(Frame::kFin, 0));
      Finish(r, ZM_ERR_CANCELLED);
      return;
    case Frame::kFerr:
      Finish(r, ZM_ERR_REMOTE_FILE);
      return;
    case Frame::kCommand:
    case Frame::kStderr:
      // A command from the far end is never run.
      Log(r, 0, "!COM%d: %s refused", r.port + 1, FrameName(static_cast<uint8_t>(h.type)));
      Finish(r, ZM_ERR_COMMAND_REFUSED);
      return;
    case Frame::kFreecnt:
      SendHex(r, Header::At(Frame::kAck, 0));  // 0: the free space is not told
      return;
    case Frame::kChallenge: {
      Header answer = h;
      answer.type = Frame::kAck;
      SendHex(r, answer);
      return;
    }
    case Frame::kRqinit:
      if (r.state == State::kRxAwaitFile) SendRinit(r);
      return;
    // The wait for the subpacket runs from its header: a wait left from
    // our last ZRINIT could end while the subpacket arrives, and with the
    // sender's wait as long as ours every repetition met the same end.
    case Frame::kSinit:
      r.sinitFlags = h.p[kZf0];
      r.reader.ExpectData();
      r.state = State::kRxSinitData;
      ArmTimer(r, r.settings.timeoutMs);
      return;
    case Frame::kFile:
      r.reader.ExpectData();
      r.state = State::kRxFileInfo;
      ArmTimer(r, r.settings.timeoutMs);
      return;
    case Frame::kFin:
      if (r.fileOpen) EndFile(r, ZM_ERR_FILE_SHORT);
      SendHex(r, Header::At(Frame::kFin, 0));
      r.state = State::kRxAwaitOo;
      r.oSeen = 0;
      ArmTimer(r, std::min(kOoWaitMs, r.settings.timeoutMs));
      return;
    case Frame::kData:
      if (!r.fileOpen || r.resuming) return;  // a stale frame of a file skipped
      if (h.Position() == r.position) {
        r.rposPending = false;
        r.pausedRun = false;
        r.crc32 = r.reader.headerCrc32();
        r.reader.ExpectData();
        r.state = State::kRxData;
        ArmTimer(r, r.settings.timeoutMs);
      } else if (!r.rposPending && Retry(r)) {
        SendRpos(r);  // frames sent before our ZRPOS arrived are stale: ignored
      }
      return;
    case Frame::kEof:
      if (!r.fileOpen) {
        if (r.state == State::kRxAwaitFile) SendRinit(r);  // our ZRINIT was lost
        return;
      }
      if (r.resuming) return;
      if (h.Position() == r.position)
        FinishFile(r);
      else if (h.Position() > r.position && !r.rposPending && Retry(r))
        SendRpos(r);  // while one is pending, a ZEOF sent before it arrived is stale
      else if (h.Position() < r.position && Retry(r))
        StartOver(r);
      return;
    case Frame::kCrc:
      if (r.state == State::kRxAwaitCrc) TakeCrc(r, true, h.Position());
      return;
    default:
      return;
  }
}

}  // namespace

void ReceiverBegin(PortRecord &r) {
  r.crc32 = r.settings.crc32;
  SendRinit(r);
}

bool ReceiverHasWork(const PortRecord &r) { return r.state == State::kRxPartCrc; }

void ReceiverWork(PortRecord &r) {
  if (r.state == State::kRxPartCrc) HashPart(r);
}

void ReceiverOnByte(PortRecord &r, uint8_t c) {
  if (r.state != State::kRxAwaitOo) return;
  if (c == 'O' && ++r.oSeen == 2) Finish(r, ZM_OK);
}

void ReceiverOnFrame(PortRecord &r, Got got) {
  switch (got) {
    case Got::kHeader:
      OnHeader(r, r.reader.header());
      return;
    case Got::kSubpacket:
      if (r.state == State::kRxData) {
        Store(r);
      } else if (r.state == State::kRxFileInfo) {
        TakeFile(r);
      } else if (r.state == State::kRxSinitData) {
        r.escaper.SetEscCtl(r.settings.escCtl || (r.sinitFlags & kTescCtl) != 0);
        SendHex(r, Header::At(Frame::kAck, 0));
        r.state = State::kRxAwaitFile;
        r.reader.Hunt();
      }
      return;
    case Got::kBadSubpacket:
      if (r.state == State::kRxData) {
        if (Retry(r)) SendRpos(r);
      } else if (r.state == State::kRxFileInfo || r.state == State::kRxSinitData) {
        SendHex(r, Header::At(Frame::kNak, 0));
        r.state = State::kRxAwaitFile;
      }
      return;
    case Got::kBadHeader:
      if (r.state == State::kRxAwaitData && r.fileOpen && !r.resuming && !r.rposPending) {
        if (Retry(r)) SendRpos(r);
      } else if (r.state == State::kRxAwaitFile) {
        SendHex(r, Header::At(Frame::kNak, 0));
      }
      return;
    default:
      return;
  }
}

void ReceiverOnTimer(PortRecord &r) {
  switch (r.state) {
    case State::kRxAwaitFile:
    case State::kRxSinitData:
    case State::kRxFileInfo:
      if (r.fileName.empty() && r.filesDone == 0) {
        if (Passed(PortTickCount(), r.startupEnd)) {
          Finish(r, ZM_ERR_TIMED_OUT);
          return;
        }
      } else if (!Retry(r)) {
        return;
      }
      SendRinit(r);
      break;
    case State::kRxAwaitCrc:
      if (++r.tries >= kCrcAsks)
        TakeCrc(r, false, 0);
      else
        SendCrcRequest(r);
      break;
    case State::kRxAwaitData:
    case State::kRxData:
      if (Retry(r)) SendRpos(r);
      break;
    case State::kRxAwaitOo:
      Finish(r, ZM_OK);
      break;
    default:
      break;
  }
}

}  // namespace zm
