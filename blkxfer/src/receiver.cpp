// The receiver: BLKSTARTRX, BLKSETDIRECTORY and states 300 to 313.
//
// A receive prompts the sender with the start character, takes each block
// in single bytes (lead byte, number, complement, check bytes) and its data
// with one block read once all of it waits, judges the check value, then the
// block number, stores the block and answers ACK or NAK. Every step does one
// small thing and returns; nothing waits inside a driver call.
#include "receiver.h"

#include <cstring>

#include "blkxfer.h"
#include "block_format.h"
#include "byte_link.h"
#include "file_io.h"
#include "finish.h"
#include "message_log.h"
#include "names.h"
#include "port_control.h"
#include "portsvc.h"
#include "receiver_rules.h"
#include "transfer_start.h"

namespace blk {
namespace {

// Deadlines inside a block are 6 time units.
constexpr int32_t kBlockWait = 6;
// NAKs in a row for one block before the receive gives up.
constexpr int16_t kNakLimit = 10;
// An EOT ends a file only once the line has stayed quiet this long after it
// (a tenth of a time unit): bytes that follow it show that it was one byte
// of a block the line damaged, whose lead byte was lost.
constexpr int32_t kEotQuietDivisor = 10;
// Most repeated EOTs taken in one step.
constexpr int kEotRunMax = 64;
// Most bytes a purge drops in one step.
constexpr int kPurgeRunMax = 2048;
// StraySeen: stray bytes came, and the last of them was an EOT that came
// after a pause (see TakeStartLoopByte).
constexpr uint8_t kStrayAndPausedEot = 2;
// Bytes a purge begun where a lead byte was due must drop to have been a
// block (its lead byte damaged): half a short block, far more than a
// damaged EOT or a burst of noise, and fewer than any block less its losses.
constexpr int16_t kBlockLikeBytes = kSmallBlockSize / 2;
// What a purge answers once the line is quiet.
constexpr uint8_t kPurgeNone = 0;
constexpr uint8_t kPurgeBroken = 1;  // bytes came: a block was broken or slipped
constexpr uint8_t kPurgeSilent = 2;  // nothing came where a lead byte was due

uint32_t Now() { return PortTickCount(); }
int32_t Tick() { return static_cast<int32_t>(Now()); }

// The reply wait: with FlowWait set, a reply goes out only once the port
// may send. The step that finds it held returns and looks again next call.
bool ReplyMayGo(int16_t port) {
  PortControl &pc = Control(port);
  return pc.FlowWait == 0 || PortSendReady(port) != 0;
}

const char *CurrentName(PortControl &pc) { return pc.NameList + pc.FileName; }

// Recovery answers silence and broken blocks. A streaming sender sends
// nothing again, so a streaming receive has nothing to ask for.
bool Recovers(const PortControl &pc) { return Recovering() && !IsStreaming(pc.NCGchar); }

// The wait for the next part of a block: the byte gap when recovering,
// else six time units.
void ArmPartWait(int16_t port, const PortControl &pc) {
  if (Recovers(pc)) {
    ArmDeadlineMs(port, ByteGapMs());
  } else {
    ArmDeadline(port, kBlockWait);
  }
}

// The block is whole once its last check byte came. Recovering, the byte
// gap ran only for the parts still to come: the verdict, the reply the port
// may hold and, after a header, the start character that follows keep the
// six time units they have with recovery off. A held reply or a late host
// is no silent line.
void ArmWholeBlockWait(int16_t port, const PortControl &pc) {
  if (Recovers(pc)) ArmDeadline(port, kBlockWait);
}

// A fresh count of answers for the block awaited next.
void ResetTries(PortControl &pc) {
  pc.Tries = 1;
  pc.TryLimit = kNakLimit;
  pc.SilentTries = 0;
  pc.RepeatDue = 0;
}

// Counts one answer toward the block's limit. Past the limit the receive
// ends instead: timed out when the line stayed silent through every
// answer and now, else out of retries. Answers false then.
bool CountAnswer(int16_t port, PortControl &pc, bool silent) {
  if (pc.Tries > pc.TryLimit) {
    const bool allSilent = silent && pc.SilentTries >= pc.Tries - 1;
    LogLine(port, 0, "COM%d: block %d asked for %d times in vain", port + 1, pc.Packet,
            pc.Tries - 1);
    FinishTransfer(port, allSilent ? kErrTimedOut : kErrRetryLimit);
    return false;
  }
  ++pc.Tries;
  if (silent) ++pc.SilentTries;
  return true;
}

// The answer to a header or data block that was taken: ACK, except while
// streaming, where the sender awaits no answer (after a header the start
// character that follows asks for the data).
void Acknowledge(int16_t port, PortControl &pc) {
  if (!IsStreaming(pc.NCGchar)) SendByte(port, ACK);
}

void StepClearQueue(int16_t port, PortControl &pc) {
  PortRxClear(port);
  pc.BytesWritten = 0;
  pc.State = kRxOpenFile;
}

void StepOpenFile(int16_t port, PortControl &pc) {
  if (pc.BatchFlag != 0) {
    pc.FirstPacket = 0;
  } else {
    pc.FirstPacket = 1;
    const char *name = CurrentName(pc);
    int16_t handle = name[0] != '\0' ? FileCreate(FolderDescriptor(pc.ReceiveDir), name) : -1;
    if (handle < 1) {
      FinishTransfer(port, kErrCannotOpen);
      return;
    }
    pc.FileHandle = handle;
    FileBegan(pc, name, -1);  // a single file's size is never announced
  }
  pc.State = kRxFirstBlock;
}

void StepFirstBlock(PortControl &pc) {
  pc.Packet = pc.FirstPacket;
  ResetTries(pc);
  pc.ResumeState = kRxArmBlock;
  pc.State = kRxSendStart;
}

void StepSendStart(int16_t port, PortControl &pc) {
  if (SendByte(port, pc.NCGchar) < 0) return;
  // Recovering, the start loop is bounded by its count of start
  // characters, not by what was left of the last block's deadline.
  if (Recovers(pc)) pc.Deadline = 0;
  pc.MarkTime = Now();
  pc.StraySeen = 0;
  pc.EotHeard = 0;
  pc.State = kRxAwaitLead;
}

uint32_t EotQuietMs() { return static_cast<uint32_t>(g_settings.TimeUnit / kEotQuietDivisor); }

// Notes an EOT that may end the file once the line is quiet after it. The
// port sleeps meanwhile (BLKDRIVER answers BLK_SLEEPING), so that a host
// that waits for its lines knows to look again when the quiet time is over.
void HearEot(int16_t port, PortControl &pc) {
  pc.EotHeard = 1;
  pc.EotAt = Now();
  ArmSleep(port, EotQuietMs() + 1);
}

enum class Quiet { kWaiting, kQuiet, kMore };

// While an EOT is held: kQuiet once the line has stayed quiet long enough
// after it, kMore when another byte came (taken from the line). A repeated
// EOT starts the quiet again: a sender that repeats its EOT early is still
// ending the file.
Quiet AwaitQuietAfterEot(int16_t port, PortControl &pc) {
  pc.SleepUntil = 0;
  int16_t b = ReceiveByte(port);
  if (b == kNoData) {
    if (!TimeHasPassed(Now(), pc.EotAt + EotQuietMs())) return Quiet::kWaiting;
    pc.EotHeard = 0;
    return Quiet::kQuiet;
  }
  // EOTs that came meanwhile: the quiet starts again after the last.
  for (int run = 0; b == EOT && run < kEotRunMax; ++run) b = ReceiveByte(port);
  if (b == kNoData || b == EOT) {
    HearEot(port, pc);
    return Quiet::kWaiting;
  }
  if (b < 0) return Quiet::kWaiting;  // the port failed: the transfer has ended
  LogLine(port, 1, "%ld COM%d: EOT followed by %xH: no end of file", Tick(), port + 1, b);
  pc.EotHeard = 0;
  return Quiet::kMore;
}

void EndOfFile(int16_t port, PortControl &pc);
void EotStands(int16_t port, PortControl &pc);

// The start character is due again. Recovering, once the receive has
// taken a block, each is an answer counted toward the limit (silent: the
// line brought nothing since the last).
void PromptAgain(int16_t port, PortControl &pc, bool silent) {
  if (Recovers(pc) && pc.BlockTaken != 0 && !CountAnswer(port, pc, silent)) return;
  pc.State = kRxSendStart;
}

// One byte of the start loop; answers true when it was stray and the
// loop may take the next.
bool TakeStartLoopByte(int16_t port, PortControl &pc, bool promptDue) {
  const int16_t b = ReceiveByte(port);
  if (b == kNoData) {
    if (promptDue) PromptAgain(port, pc, pc.StraySeen == 0);
    return false;
  }
  if (b < 0) return false;
  LogLine(port, 2, "%ld COM%d: Received %c (%xH)", Tick(), port + 1, b, b);
  if (pc.FilesDone == 0 && pc.DataSeen == 0 && pc.ZmodemStart.Feed(static_cast<uint8_t>(b)))
    LogLine(port, 0, "%ld COM%d: a ZMODEM sender's start came", Tick(), port + 1);
  if (b == EOT) {
    // A block answered with the start character is not in the file: an
    // EOT in its place is no end of the file (see EotStands).
    if (pc.RepeatDue != 0 && !Recovers(pc)) {
      FinishTransfer(port, kErrOutOfSync);
      return false;
    }
    // Recovering, stray bytes are a block read byte by byte only while
    // they keep coming: once the line stayed quiet for the byte gap, an
    // EOT is no part of them (the sender repeating one the line damaged).
    // Nor is the second EOT in a row that came after a pause of the EOT
    // quiet: a sender whose EOT wait is shorter than our byte gap repeats
    // its EOT so, and a block's data never pause twice on an 04.
    if (pc.StraySeen != 0 && Recovers(pc)) {
      const bool paused = TimeHasPassed(Now(), pc.StrayAt + EotQuietMs());
      if (TimeHasPassed(Now(), pc.StrayAt + ByteGapMs()) ||
          (paused && pc.StraySeen == kStrayAndPausedEot)) {
        pc.StraySeen = 0;
      } else if (paused) {
        pc.StraySeen = kStrayAndPausedEot;
      }
    }
    if (pc.StraySeen == 0) {
      HearEot(port, pc);
    } else {
      pc.StrayAt = Now();
    }
    return false;
  }
  pc.EotRepeatable = 0;
  if (b == SOH || b == STX || (b == CAN && CancelHeard(port))) {
    pc.Pending = b;
    pc.State = pc.ResumeState;
    return false;
  }
  // Recovering, a lone CAN is noise, dropped: no stray byte, so an EOT
  // behind it still ends the file (a sender repeating that EOT would
  // otherwise go unanswered until the next start character).
  if (b != CAN) {
    pc.StraySeen = 1;
    pc.StrayAt = Now();
  }
  // Junk that comes faster than the host calls keeps the queue from
  // emptying: the start character still goes out when it is due.
  if (promptDue) {
    PromptAgain(port, pc, false);
    return false;
  }
  return true;
}

// The start loop. A stray byte (no lead byte) does not bring the next
// start character forward: that goes out once per interval, whatever
// arrives. An EOT after stray bytes since the start character is one of
// them (a block whose lead byte was lost is read here byte by byte, and a
// 0x04 among its data ends nothing); any other EOT ends the file once the
// line is quiet after it.
void StepAwaitLead(int16_t port, PortControl &pc) {
  if (pc.EotHeard != 0) {
    const Quiet q = AwaitQuietAfterEot(port, pc);
    if (q == Quiet::kQuiet) EotStands(port, pc);
    if (q == Quiet::kMore) {
      pc.StraySeen = 1;
      pc.StrayAt = Now();
      pc.EotRepeatable = 0;
    }
    return;
  }
  const uint32_t interval =
      static_cast<uint32_t>(g_settings.WaitFactor) * static_cast<uint32_t>(g_settings.TimeUnit);
  const bool promptDue = TimeHasPassed(Now(), pc.MarkTime + interval);
  // Recovering, stray bytes (a block whose lead byte was lost) are drained
  // as fast as a broken block is: read one a call, a 1K block kept the
  // receiver behind the repetitions its own start characters called for,
  // until the sender ran out of tries.
  const int most = Recovers(pc) ? kPurgeRunMax : 1;
  for (int i = 0; i < most && TakeStartLoopByte(port, pc, promptDue); ++i) {
  }
}

// The tries and RepeatDue were set where the block came to be awaited
// (the start of a file, a stored block), so that a block asked for again
// through the start loop keeps its count.
void StepArmBlock(int16_t port, PortControl &pc) {
  ArmDeadline(port, g_settings.WaitFactor);
  pc.State = kRxLead;
}

// Recovering: bytes that cannot begin a block, or a block that broke off.
// They are dropped until the line is quiet, then the block is asked for
// again (StepPurge).
void StartPurge(PortControl &pc, uint8_t kind, uint32_t quietSince) {
  // Begun inside a block (its lead byte came) the purge drops a block; begun
  // where a lead byte was due, only if as many bytes come (the byte that
  // began it counted).
  pc.PurgedBytes = pc.State == kRxLead ? 1 : kBlockLikeBytes;
  pc.Purging = kind;
  pc.PurgeFrom = Now();
  pc.QuietSince = quietSince;
  pc.Deadline = 0;
  pc.State = kRxLead;
}

// Answers a block that did not come whole, or did not come: NAK, or the
// start character while a file's header or its block 1 is awaited (the
// sender may still wait for the answer to its first block). Then the block
// is awaited again.
void AnswerBlock(int16_t port, PortControl &pc, bool silent) {
  pc.Purging = kPurgeNone;
  if (!CountAnswer(port, pc, silent)) return;
  // A block that broke is not in the file: only its repetition may come.
  // A few stray bytes (a damaged EOT, noise) were no block: the EOT the
  // sender repeats may still end the file.
  if (!silent && pc.PurgedBytes >= kBlockLikeBytes) pc.RepeatDue = 1;
  if (pc.Packet <= 1) {
    LogLine(port, 1, "%ld COM%d: block %d asked for again", Tick(), port + 1, pc.Packet);
    pc.ResumeState = kRxArmBlock;
    pc.State = kRxSendStart;
    return;
  }
  if (SendByte(port, NAK) < 0) return;
  ++pc.ErrorCount;
  LogLine(port, 0, "%ld COM%d: NAK %d: %s", Tick(), port + 1, pc.Packet,
          silent ? "nothing came" : "block lost");
  ArmDeadline(port, g_settings.WaitFactor);
  pc.State = kRxLead;
}

// Drops what comes until the line has stayed quiet for the byte gap, then
// answers the block. Bytes that go on for six time units are no block the
// line broke: the receive ends out of sync.
void StepPurge(int16_t port, PortControl &pc) {
  for (int i = 0; i < kPurgeRunMax; ++i) {
    const int16_t b = ReceiveByte(port);
    if (b == kNoData) break;
    if (b < 0) return;  // the port failed, or a run of CANs ended it
    pc.QuietSince = Now();
    pc.Purging = kPurgeBroken;
    if (pc.PurgedBytes < kBlockLikeBytes) ++pc.PurgedBytes;
  }
  const uint32_t now = Now();
  if (!TimeHasPassed(now, pc.QuietSince + ByteGapMs())) {
    const uint32_t longest = static_cast<uint32_t>(kBlockWait * g_settings.TimeUnit);
    if (pc.QuietSince == now && TimeHasPassed(now, pc.PurgeFrom + longest))
      FinishTransfer(port, kErrOutOfSync);
    return;
  }
  if (!ReplyMayGo(port)) return;
  AnswerBlock(port, pc, pc.Purging == kPurgeSilent);
}

// The file in hand, complete: its time and mode given (when announced),
// closed and counted. Nothing when no file is open.
void CompleteFile(PortControl &pc) {
  if (pc.FileHandle <= 0) return;
  if (g_settings.AnnounceFileInfo != 0 && pc.BatchFlag != 0)
    FileApplyInfo(pc.FileHandle, pc.Info.mtime, pc.Info.mode);
  FileClose(pc.FileHandle);
  pc.FileHandle = 0;
  CountFinishedFile(pc);
}

// An EOT the line stayed quiet after. Where a block answered with NAK or
// the start character must come again it ends the receive out of sync:
// that block is not in the file (the sender took the answer for an ACK).
// Bytes right behind such an EOT (the late rest of the block, a check byte
// 04 among it) are stray bytes instead, and the block is asked for again.
void EotStands(int16_t port, PortControl &pc) {
  if (pc.RepeatDue != 0) {
    FinishTransfer(port, kErrOutOfSync);
    return;
  }
  EndOfFile(port, pc);
}

// The EOT that ends the current file. In a batch a file whose header
// announced a size must have all of it: one that ends short (the file
// shrank while it was sent, or the line lost blocks the sender counted as
// sent) is a failure of that file, not a complete file.
void EndOfFile(int16_t port, PortControl &pc) {
  // Streaming, a header lost to the line is not sent again, and the start
  // character that asks for the next header looks like the one that asks
  // for a file's data: the EOT of an empty file whose header never came
  // would read as a repeated EOT. Only an EOT straight after the one
  // acknowledged last is taken for a repetition.
  if (pc.FileHandle <= 0 && pc.BatchFlag != 0 && IsStreaming(pc.NCGchar) && pc.EotRepeatable == 0) {
    LogLine(port, 0, "COM%d: EOT of a file whose header never came", port + 1);
    FinishTransfer(port, kErrOutOfSync);
    return;
  }
  if (pc.FileHandle > 0 && pc.BatchFlag != 0 && pc.SizeKnown != 0 &&
      pc.BytesWritten < pc.FileSize) {
    LogLine(port, 0, "COM%d: '%s' ended at %ld of its %ld bytes", port + 1, CurrentName(pc),
            pc.BytesWritten, pc.FileSize);
    FinishTransfer(port, kErrFileShort);
    return;
  }
  if (SendByte(port, ACK) < 0) return;
  pc.EotRepeatable = 1;
  pc.BlockTaken = 1;
  LogLine(port, 1, "%ld COM%d: ACKing EOT", Tick(), port + 1);
  // An EOT with no file open (the sender repeating one whose ACK it
  // missed) completes no further file.
  CompleteFile(pc);
  if (pc.BatchFlag != 0) {
    ArmDeadline(port, kBlockWait);
    pc.State = kRxClearQueue;
  } else {
    FinishTransfer(port, kOk);
  }
}

void StepLead(int16_t port, PortControl &pc) {
  if (pc.Purging != kPurgeNone) {
    StepPurge(port, pc);
    return;
  }
  if (pc.EotHeard != 0) {
    // Bytes after the EOT: it was a damaged lead byte, and the block it
    // began is not in the file.
    const Quiet q = AwaitQuietAfterEot(port, pc);
    if (q == Quiet::kQuiet) EotStands(port, pc);
    if (q == Quiet::kMore) {
      if (Recovers(pc)) {
        StartPurge(pc, kPurgeBroken, Now());
      } else {
        FinishTransfer(port, kErrOutOfSync);
      }
    }
    return;
  }
  int16_t b = ReceiveByte(port);
  if (b < 0) return;
  LogLine(port, 2, "%ld [F=%d]", Tick(), b);
  switch (b) {
    case SOH:
    case STX:
      pc.PacketSize = BlockSizeForLead(static_cast<uint8_t>(b));
      ArmPartWait(port, pc);
      pc.State = kRxNumber;
      return;
    case CAN:
      // Recovering, a lone CAN is noise: the block is still awaited.
      if (CancelHeard(port)) FinishTransfer(port, kErrCancelled);
      return;
    case EOT:
      // After a NAK only the block's repetition may come. An EOT there means
      // the sender took the NAK for an ACK, or the line made the EOT out of
      // what was left of the damaged block: either way that block is not in
      // the file, and the receive must not end as a success (see
      // EotStands). Recovering, that is judged once the line is quiet after
      // it: bytes right behind it show the late rest of the block.
      if (pc.RepeatDue != 0 && !Recovers(pc)) {
        FinishTransfer(port, kErrOutOfSync);
        return;
      }
      HearEot(port, pc);
      return;
    default:
      if (Recovers(pc)) {
        StartPurge(pc, kPurgeBroken, Now());
      } else {
        FinishTransfer(port, kErrOutOfSync);
      }
      return;
  }
}

void StepNumber(int16_t port, PortControl &pc) {
  int16_t b = ReceiveByte(port);
  if (b < 0) return;
  pc.RxPacket = b;
  LogLine(port, 1, "%ld COM%d: Packet=%d Size=%ld", Tick(), port + 1, pc.RxPacket, pc.PacketSize);
  ArmPartWait(port, pc);
  pc.State = kRxComplement;
}

void StepComplement(int16_t port, PortControl &pc) {
  int16_t b = ReceiveByte(port);
  if (b < 0) return;
  pc.RxPacketCmp = b;
  if (!NumberTestPasses(static_cast<uint8_t>(pc.RxPacket), static_cast<uint8_t>(pc.RxPacketCmp))) {
    LogLine(port, 2, "%ld Packet %d: Got=%d, Cmp=%d", Tick(), pc.Packet, pc.RxPacket,
            pc.RxPacketCmp);
    // Recovering, the frame slipped (a byte was lost or added before it).
    if (Recovers(pc)) {
      StartPurge(pc, kPurgeBroken, Now());
    } else {
      FinishTransfer(port, kErrBadPacketNumber);
    }
    return;
  }
  ArmPartWait(port, pc);
  pc.DataSeen = 0;
  pc.State = kRxData;
}

void StepData(int16_t port, PortControl &pc) {
  int16_t waiting = PortRxCount(port);
  if (waiting < 0 && waiting != kNoData) {
    // The line has failed or gone away: its bytes will never come, so the
    // receive ends now with the port's code rather than at the deadline.
    FinishTransfer(port, waiting);
    return;
  }
  if (waiting < pc.PacketSize) {
    // Recovering, the byte gap runs from the last byte that came.
    if (Recovers(pc) && waiting > pc.DataSeen) {
      pc.DataSeen = waiting;
      ArmDeadlineMs(port, ByteGapMs());
    }
    return;
  }
  int16_t got = PortReadBlock(port, pc.Buffer, static_cast<int16_t>(pc.PacketSize));
  if (got < 0) {
    // The read itself failed: the port's code says why, not a short block.
    FinishTransfer(port, got);
    return;
  }
  if (got != pc.PacketSize) {
    FinishTransfer(port, kErrShortPacket);
    return;
  }
  pc.RxTotal += static_cast<uint32_t>(pc.PacketSize);
  pc.CalcCheck = FoldCheck(0, pc.NCGchar, pc.Buffer, pc.PacketSize);
  ArmPartWait(port, pc);
  pc.State = kRxCheck1;
}

void StepCheck1(int16_t port, PortControl &pc) {
  int16_t b = ReceiveByte(port);
  if (b < 0) return;
  pc.RxCheck = static_cast<uint16_t>(b);
  if (CheckLength(pc.NCGchar) == 1) {
    ArmWholeBlockWait(port, pc);
    pc.State = kRxVerdict;
  } else {
    ArmPartWait(port, pc);
    pc.State = kRxCheck2;
  }
}

void StepCheck2(int16_t port, PortControl &pc) {
  int16_t b = ReceiveByte(port);
  if (b < 0) return;
  pc.RxCheck = static_cast<uint16_t>(pc.RxCheck * 256 + b);
  ArmWholeBlockWait(port, pc);
  pc.State = kRxVerdict;
}

void LogVerdict(int16_t port, PortControl &pc) {
  const char *format =
      UsesChecksum(pc.NCGchar)
          ? "%ld COM%d: Packet: Expected=%d, Got=%d: Size=%d CS: Expected=%x, Got=%x"
          : "%ld COM%d: Packet: Expected=%d, Got=%d: Size=%d CRC: Expected=%x, Got=%x";
  LogLine(port, 2, format, Tick(), port + 1, pc.Packet, pc.RxPacket, pc.PacketSize, pc.CalcCheck,
          pc.RxCheck);
}

void StepVerdict(int16_t port, PortControl &pc) {
  // The check bytes are data: a pair of 0x18 there starts no run of CANs.
  pc.CanRun = 0;
  if (CheckMatches(pc.NCGchar, pc.CalcCheck, pc.RxCheck)) {
    LogVerdict(port, pc);
    if (IsStreaming(pc.NCGchar)) {
      LogLine(port, 1, "%ld COM%d: Packet %d taken, streaming", Tick(), port + 1, pc.Packet);
    } else {
      LogLine(port, 1, "%ld COM%d: Packet %d ACKed", Tick(), port + 1, pc.Packet);
    }
    pc.State = kRxStore;
    return;
  }
  // A streaming sender does not send a block again: the first bad one
  // ends the transfer (the cancel tells the sender to stop).
  if (IsStreaming(pc.NCGchar)) {
    LogVerdict(port, pc);
    ++pc.ErrorCount;
    LogLine(port, 0, "%ld COM%d: Bad block %d while streaming: no retry", Tick(), port + 1,
            pc.Packet);
    FinishTransfer(port, kErrRetryLimit);
    return;
  }
  // Recovering, the rest of a longer block, or of one that slipped, may
  // still come: the answer waits for a quiet line.
  if (Recovers(pc)) {
    LogVerdict(port, pc);
    LogLine(port, 1, "%ld COM%d: block %d: bad check value %x", Tick(), port + 1, pc.Packet,
            pc.RxCheck);
    StartPurge(pc, kPurgeBroken, Now());
    return;
  }
  // A held reply keeps the step here; the verdict is written once, when
  // the NAK goes out.
  if (!ReplyMayGo(port)) return;
  LogVerdict(port, pc);
  if (SendByte(port, NAK) < 0) return;
  pc.ErrorCount++;
  LogLine(port, 0, "%ld COM%d: NAK %d: Bad CS %x", Tick(), port + 1, pc.Packet, pc.RxCheck);
  pc.RepeatDue = 1;
  pc.Tries++;
  if (pc.Tries > pc.TryLimit) {
    FinishTransfer(port, kErrRetryLimit);
    return;
  }
  pc.State = kRxLead;
}

// The CRC-16 of the block in hand, whatever check the transfer uses.
uint16_t BlockCrc(const PortControl &pc) { return FoldCheck(0, 'C', pc.Buffer, pc.PacketSize); }

// A header block (block 0 while a file's header is awaited): names and
// creates the file and reads its size.
void StoreHeader(int16_t port, PortControl &pc) {
  const bool hostNamed = pc.HostNamed != 0;
  HeaderFields header = ReadHeaderBlock(pc.Buffer, pc.PacketSize);
  if (!hostNamed) CopyBaseName(pc.NameList, header.name, kNameListSize);
  if (IsEndOfBatch(pc.Buffer)) {
    // The empty name ends the batch. Its ACK never waits.
    if (SendByte(port, ACK) < 0) return;
    FinishTransfer(port, kOk);
    return;
  }
  const char *name = CurrentName(pc);
  if (hostNamed && pc.FilesDone > 0) {
    // Every file would go under the one name the host gave, each over the
    // last: the batch's second file is refused, and the first one stays.
    LogLine(port, 0, "COM%d: '%s' takes one file; refusing '%s'", port + 1, name,
            BaseNameOf(header.name));
    FinishTransfer(port, kErrCannotOpen);
    return;
  }
  LogLine(port, 1, "COM%d: Creating '%s'", port + 1, name);
  // A name from the peer must stay a plain file in the receive folder.
  int16_t handle = (hostNamed || IsSafeBaseName(name))
                       ? FileCreate(FolderDescriptor(pc.ReceiveDir), name, !hostNamed)
                       : -1;
  if (handle < 1) {
    FinishTransfer(port, kErrCannotOpen);
    return;
  }
  pc.FileHandle = handle;
  pc.HeaderCrc = BlockCrc(pc);
  pc.HeaderSize = pc.PacketSize;
  pc.SizeKnown = header.sizeKnown ? 1 : 0;
  pc.Info.mtime = header.mtimeKnown ? header.mtime : 0;
  pc.Info.mode = header.modeKnown ? header.mode : 0;
  pc.FileSize = header.sizeKnown ? header.size : 0;
  FileBegan(pc, name, header.sizeKnown ? header.size : -1);
  pc.Packet = 1;
  ResetTries(pc);
  pc.BlockTaken = 1;
  pc.ResumeState = kRxArmBlock;
  pc.State = kRxSendStart;
  Acknowledge(port, pc);
}

// A data block with the number expected: written (cut at the announced
// size in batch mode), then acknowledged.
void StoreData(int16_t port, PortControl &pc) {
  int32_t count = pc.PacketSize;
  if (pc.BatchFlag != 0 && pc.SizeKnown != 0) {
    int32_t left = pc.FileSize - pc.BytesWritten;
    if (left < count) count = left < 0 ? 0 : left;
  }
  if (count > 0) {
    int32_t wrote = FileWrite(pc.FileHandle, pc.Buffer, count);
    if (wrote < 0) {
      FinishTransfer(port, kErrDiskWrite);
      return;
    }
    if (wrote > count) wrote = count;
    int64_t total = static_cast<int64_t>(pc.BytesWritten) + wrote;
    pc.BytesWritten = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
  }
  pc.Packet++;
  ResetTries(pc);
  pc.BlockTaken = 1;
  pc.State = kRxArmBlock;
  Acknowledge(port, pc);
}

// Recovering, the end-of-batch block is taken only once the line has
// stayed quiet after it for the quiet time of an EOT: bytes right behind
// it show a slipped frame that read as one (in checksum mode a block
// shifted by a byte the line added can pass its sum). The block is then
// asked for again. Answers true when the block stands.
bool EndOfBatchStands(int16_t port, PortControl &pc) {
  if (pc.EndHeld == 0) {
    pc.EndHeld = 1;
    pc.EotAt = Now();
    ArmSleep(port, EotQuietMs() + 1);
    return false;
  }
  if (pc.Pending > 0 || PortRxCount(port) > 0) {
    pc.EndHeld = 0;
    LogLine(port, 0, "COM%d: bytes right after an end of the batch: a slipped block", port + 1);
    StartPurge(pc, kPurgeBroken, Now());
    return false;
  }
  if (!TimeHasPassed(Now(), pc.EotAt + EotQuietMs())) return false;
  pc.EndHeld = 0;
  return true;
}

// Another file's header (or the end of the batch) where a data block of
// the file in hand is awaited, once that file holds every byte its header
// announced: the sender took an ACK meant for a block it had sent twice as
// the ACK of this file's EOT, and has gone on. Nothing of the file is
// missing, so it ends as its EOT would have, and the block is the next
// header. A file of unknown size, or one still short, cannot tell.
bool NextFileBegun(const PortControl &pc, BlockKind kind) {
  if (kind != BlockKind::kOutOfSync && kind != BlockKind::kRepeatedHeader) return false;
  if (pc.BatchFlag == 0 || pc.Packet < 1 || pc.RxPacket != 0 || pc.FileHandle <= 0) return false;
  if (pc.PacketSize == pc.HeaderSize && BlockCrc(pc) == pc.HeaderCrc) return false;
  return pc.SizeKnown != 0 && pc.BytesWritten >= pc.FileSize;
}

void StepStore(int16_t port, PortControl &pc) {
  BlockKind kind =
      JudgeBlockNumber(pc.BatchFlag != 0, pc.Packet, static_cast<uint8_t>(pc.RxPacket));
  const bool nextFile = NextFileBegun(pc, kind);
  if (nextFile) kind = BlockKind::kHeader;
  if (kind == BlockKind::kOutOfSync) {
    FinishTransfer(port, kErrOutOfSync);
    return;
  }
  bool endOfBatch = kind == BlockKind::kHeader && IsEndOfBatch(pc.Buffer);
  if (endOfBatch && Recovers(pc) && !EndOfBatchStands(port, pc)) return;
  if (!endOfBatch && !ReplyMayGo(port)) return;
  if (nextFile) {
    LogLine(port, 0, "COM%d: '%s' whole; the next header came in place of its EOT", port + 1,
            CurrentName(pc));
    CompleteFile(pc);
    pc.BytesWritten = 0;  // the next file's count, as a new file begins
  }
  switch (kind) {
    case BlockKind::kHeader:
      StoreHeader(port, pc);
      return;
    case BlockKind::kData:
      StoreData(port, pc);
      return;
    case BlockKind::kRepeatedData:
      // The sender missed our ACK: acknowledge again, write nothing.
      ResetTries(pc);
      pc.State = kRxArmBlock;
      Acknowledge(port, pc);
      return;
    case BlockKind::kRepeatedHeader:
      // Another file's header: the sender has ended the file in hand with
      // an EOT this end never took (a stale ACK answered it). Taking the
      // block as a repetition would ACK it and write the next file's data
      // into this one.
      if (pc.PacketSize != pc.HeaderSize || BlockCrc(pc) != pc.HeaderCrc) {
        LogLine(port, 0, "COM%d: the header of another file came before the end of '%s'", port + 1,
                CurrentName(pc));
        FinishTransfer(port, kErrOutOfSync);
        return;
      }
      // The sender missed the header's ACK: acknowledge it again and call
      // for the data once more, as after the first header.
      ResetTries(pc);
      pc.State = kRxSendStart;
      Acknowledge(port, pc);
      return;
    case BlockKind::kOutOfSync:
      return;
  }
}

}  // namespace

bool ReceiverAnswerSilence(int16_t port) {
  PortControl &pc = Control(port);
  if (!Recovers(pc)) return false;
  const uint32_t now = Now();
  // Already quiet for the byte gap: the purge answers at once.
  const uint32_t quiet = now - ByteGapMs() - 1;
  switch (pc.State) {
    case kRxLead:
      // Nothing where a lead byte was due: the ACK may have been lost, or
      // the block.
      if (ReplyMayGo(port)) {
        AnswerBlock(port, pc, true);
      } else {
        StartPurge(pc, kPurgeSilent, quiet);
      }
      return true;
    case kRxData:
      if (const int16_t waiting = PortRxCount(port); waiting > pc.DataSeen) {
        pc.DataSeen = waiting;  // bytes came that no step looked at yet
        ArmDeadlineMs(port, ByteGapMs());
        return true;
      }
      [[fallthrough]];
    case kRxNumber:
    case kRxComplement:
    case kRxCheck1:
    case kRxCheck2:
      // The block broke off: what came of it goes, taken byte by byte so
      // that a run of Ctrl-X typed meanwhile still ends the transfer.
      LogLine(port, 1, "%ld COM%d: block %d broke off", Tick(), port + 1, pc.Packet);
      for (int i = 0; i < kPurgeRunMax; ++i) {
        const int16_t b = ReceiveByte(port);
        if (b == kNoData) break;
        if (b < 0) return true;  // the port failed, or a run of CANs ended it
      }
      StartPurge(pc, kPurgeBroken, quiet);
      StepPurge(port, pc);
      return true;
    default:
      return false;
  }
}

void ReceiverStep(int16_t port) {
  PortControl &pc = Control(port);
  switch (pc.State) {
    case kRxClearQueue:
      StepClearQueue(port, pc);
      return;
    case kRxSendStart:
      StepSendStart(port, pc);
      return;
    case kRxAwaitLead:
      StepAwaitLead(port, pc);
      return;
    case kRxOpenFile:
      StepOpenFile(port, pc);
      return;
    case kRxFirstBlock:
      StepFirstBlock(pc);
      return;
    case kRxArmBlock:
      StepArmBlock(port, pc);
      return;
    case kRxStore:
      StepStore(port, pc);
      return;
    case kRxLead:
      StepLead(port, pc);
      return;
    case kRxData:
      StepData(port, pc);
      return;
    case kRxNumber:
      StepNumber(port, pc);
      return;
    case kRxComplement:
      StepComplement(port, pc);
      return;
    case kRxCheck1:
      StepCheck1(port, pc);
      return;
    case kRxCheck2:
      StepCheck2(port, pc);
      return;
    case kRxVerdict:
      StepVerdict(port, pc);
      return;
    default:
      return;
  }
}

// Starts a receive on port. Names are copied whole; a name that does not fit
// NameList is refused before anything changes.
int16_t StartReceive(int16_t port, const char *name, int16_t ncg, int16_t batch) {
  if (!PortAcquired(port)) return kErrPortRange;
  if (name != nullptr && strnlen(name, kNameListSize) >= static_cast<size_t>(kNameListSize)) {
    return kErrRange;
  }
  PortControl &pc = Control(port);
  LogLine(port, 1, "COM%d:blkStartRx:FileName='%s' NCGchar=%c BatchFlag=%d", port + 1,
          name != nullptr ? name : "", static_cast<uint8_t>(ncg), batch);
  BeginTransfer(port, pc, kRxClearQueue, false);
  // A name that is empty or starts with a blank or '*' asks for the names
  // the sender gives.
  const bool named = name != nullptr && name[0] != '\0' && name[0] != ' ' && name[0] != '*';
  if (named) {
    CopyName(pc.NameList, name, kNameListSize - 1);
  } else {
    pc.NameList[0] = '\0';
  }
  pc.HostNamed = named ? 1 : 0;
  pc.BatchFlag = static_cast<uint8_t>(batch);
  pc.NCGchar = static_cast<uint8_t>(ncg);
  // Each receive counts its own NAKs; the size stays unknown (0) until a
  // header announces one.
  pc.ErrorCount = 0;
  pc.FileSize = 0;
  return 1;
}

}  // namespace blk

extern "C" int16_t BLKSTARTRX(int16_t port, const char *fileName, int16_t ncg, int16_t batch) {
  return blk::StartReceive(port, fileName, ncg, batch);
}

extern "C" int16_t BLKSETDIRECTORY(int16_t port, const char *dir) {
  using namespace blk;
  if (!PortAcquired(port)) return kErrPortRange;
  PortControl &pc = Control(port);
  if (dir == nullptr || dir[0] == '\0') {
    FolderClose(pc.ReceiveDir);
    return kOk;
  }
  const ReceiveFolder folder = FolderOpen(dir);
  if (folder < 0) return kErrCannotOpen;  // the folder set before is kept
  FolderClose(pc.ReceiveDir);
  pc.ReceiveDir = folder;
  return kOk;
}
