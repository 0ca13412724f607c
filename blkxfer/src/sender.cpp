// The sending half of the engine: BLKSTARTTX and the sender's states 201 to
// 215. One call of SenderStep runs one state and returns; a wait is a state
// that looks for its byte once per call.
#include "sender.h"

#include <algorithm>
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
#include "transfer_start.h"

namespace blk {
namespace {

constexpr int16_t kBlockTryLimit = 5;
constexpr int16_t kEotTryLimit = 10;
constexpr int16_t kLargeBlockNakLimit =
    3;  // NAKs within a file after which only 128-byte blocks go
// Bytes a streaming sender lets wait in the transmit queue before it
// fills the next block: two whole blocks.
constexpr int16_t kStreamQueued = 2 * kWireBlockMax;
constexpr int64_t kLargestFile = 0x7FFFFFFF;  // the header announces the size as a 32-bit number
// A request held after a block went again on silence stands once the line
// has stayed quiet for this part of a time unit.
constexpr int32_t kCrossQuietDivisor = 10;

// FileSize and BytesAcked are 32-bit and compared unsigned; BytesAcked may
// run up to a block's filler past FileSize.
uint32_t Unsigned(int32_t v) { return static_cast<uint32_t>(v); }

// The current file's name, or the empty text while the end-of-batch block
// goes out.
const char *CurrentName(const PortControl &pc) { return pc.NameList + pc.FileName; }

void Finish(int16_t port, int16_t code) { FinishTransfer(port, code); }

// 201: the file work begins on the next call.
void StepBegin(PortControl &pc) { pc.State = kTxNextFile; }

// 202: take the next name of the list (or mark the end of the batch) and
// open the file.
void StepNextFile(int16_t port, PortControl &pc) {
  pc.EndOfBatch = 0;
  pc.FileName = pc.NextName;
  if (pc.BatchFlag != 0) {
    char *next = pc.NameList + pc.NextName;
    if (*next == '\0' && !pc.AddedNames.empty()) {
      // The list has gone: the next added name, whole (commas and all).
      const int16_t length =
          CopyName(pc.NameList, pc.AddedNames.front().c_str(), kNameListSize - 1);
      pc.AddedNames.pop_front();
      pc.FileName = 0;
      pc.NextName = length;
    } else if (*next == '\0') {
      pc.EndOfBatch = 1;
    } else if (const char *comma = FindChar(next, ','); comma != nullptr) {
      const int32_t at = static_cast<int32_t>(comma - pc.NameList);
      pc.NameList[at] = '\0';
      pc.NextName = at + 1;
    } else {
      pc.NextName = static_cast<int32_t>(FindChar(next, '\0') - pc.NameList);
    }
  }
  pc.BytesAcked = 0;
  pc.ErrorCount = 0;
  pc.HeaderAskedAgain = 0;

  if (pc.EndOfBatch != 0) {
    pc.FileSize = 0;
  } else {
    LogLine(port, 0, "COM%d: Opening '%s'", port + 1, CurrentName(pc));
    // A batch announces the base name; an empty one would read as the end
    // of the batch at the receiver, so such a name cannot be sent.
    if (pc.BatchFlag != 0 && BaseNameOf(CurrentName(pc))[0] == '\0') {
      Finish(port, kErrCannotOpen);
      return;
    }
    const int16_t handle = FileOpenRead(CurrentName(pc));
    if (handle <= 0) {
      Finish(port, kErrCannotOpen);
      return;
    }
    pc.FileHandle = handle;
    // A size that the header's 32-bit number cannot announce, or none at
    // all, is refused like a file that cannot be opened.
    const int64_t length = FileLength(handle);
    if (length < 0 || length > kLargestFile) {
      Finish(port, kErrCannotOpen);  // closes the file
      return;
    }
    pc.FileSize = static_cast<int32_t>(length);
    // The whole base name goes into the header beside the size, or the
    // file is not sent: a cut name is another name.
    if (pc.BatchFlag != 0 && !HeaderFits(CurrentName(pc), pc.FileSize)) {
      LogLine(port, 0, "COM%d: Name too long for a header block: %s", port + 1,
              BaseNameOf(CurrentName(pc)));
      Finish(port, kErrCannotOpen);  // closes the file
      return;
    }
    pc.Info = FileInfo{};
    if (g_settings.AnnounceFileInfo != 0 && pc.BatchFlag != 0 &&
        !FileInfoOf(handle, pc.Info.mtime, pc.Info.mode))
      pc.Info = FileInfo{};
    FileBegan(pc, CurrentName(pc), pc.FileSize);
  }
  pc.State = kTxAwaitStart;
  pc.MarkTime = PortTickCount();
  pc.ResumeState = kTxFirstBlock;
  LogLine(port, 1, "COM%d:TX FileName='%s' Size=%ld ", port + 1, CurrentName(pc), pc.FileSize);
}

// Reads what already waits behind a start character, at most a queue's
// worth, keeping the latest start character in NCGchar. False when the
// transfer ended meanwhile (a run of CANs, a failed port).
bool TakeLatestStart(int16_t port, PortControl &pc) {
  const int16_t waiting = PortRxCount(port);
  for (int16_t i = 0; i < waiting; ++i) {
    const int16_t r = ReceiveByte(port);
    if (r < 0) break;
    if (IsStartCharacter(static_cast<uint8_t>(r))) pc.NCGchar = static_cast<uint8_t>(r);
  }
  return pc.State != kIdle;
}

// 203: await the receiver's start character. Other bytes are dropped and do
// not restart the clock; the clock is looked at only when nothing waits.
void StepAwaitStart(int16_t port, PortControl &pc) {
  const int16_t r = ReceiveByte(port);
  // Recovering, after a header that went again for a start character: a
  // receiver that had only lost our view of its ACK (the character was its
  // call for the data) acknowledges the repetition and asks no more, while
  // one that had lost the header asks at once. No call within the EOT wait
  // is the first kind: the data go with the call already taken.
  const bool afterHeader = pc.ResumeState == kTxNextBlock && pc.Packet == 0;
  if (r == kNoData && afterHeader && pc.HeaderAskedAgain != 0 &&
      TimeHasPassed(PortTickCount(), pc.MarkTime + EotWaitMs())) {
    LogLine(port, 1, "%ld COM%d: the data go on the call taken before", PortTickCount(), port + 1);
    pc.HeaderAskedAgain = 0;
    pc.State = pc.ResumeState;
    return;
  }
  if (r == kNoData) {
    const uint32_t limit = pc.MarkTime + static_cast<uint32_t>(g_settings.StartupTimeout);
    if (TimeHasPassed(PortTickCount(), limit)) Finish(port, kErrNoStartChar);
    return;
  }
  if (r < 0) return;  // the port failed; the transfer has been ended
  // Recovering, a pair of CANs cancels here too; one is noise.
  if (r == CAN && Recovering() && pc.CanRun >= kCanPair) {
    Finish(port, kErrCancelled);
    return;
  }
  // Recovering, a NAK where a receiver that asked with 'C' awaits block 1
  // is its wait running out, not a call for the checksum.
  if (r == NAK && Recovering() && afterHeader && pc.NCGchar == 'C') {
    pc.HeaderAskedAgain = 0;
    PortRxClear(port);
    pc.State = pc.ResumeState;
    return;
  }
  if (IsStartCharacter(static_cast<uint8_t>(r))) {
    pc.HeaderAskedAgain = 0;
    pc.NCGchar = static_cast<uint8_t>(r);
    // At a file's start the latest start character already waiting is
    // the receiver's choice: one left on the line by an earlier transfer
    // may wait ahead of it, and a receiver falls back from 'C' to NAK.
    if (pc.ResumeState == kTxFirstBlock && !TakeLatestStart(port, pc)) return;
    PortRxClear(port);  // further start characters already queued
    LogLine(port, 2, "%ld [S=%d]", PortTickCount(), r);
    pc.State = pc.ResumeState;
  }
}

// 204: the first block number of the file.
void StepFirstBlock(PortControl &pc) {
  pc.FirstPacket = pc.BatchFlag != 0 ? 0 : 1;
  pc.Packet = pc.FirstPacket;
  // An empty file has no data block: its EOT goes at once (after its
  // header in a batch).
  pc.State = pc.Packet > 0 && pc.FileSize == 0 ? kTxNextBlock : kTxFillBlock;
}

// 205: fill Buffer with the end-of-batch block, the header block or the next
// data of the file, read once and in sequence.
void StepFillBlock(int16_t port, PortControl &pc) {
  // Streaming keeps at most a few blocks queued ahead of the line: the next
  // one is read from the file once the line has taken the rest.
  pc.AwaitingRoom =
      IsStreaming(pc.NCGchar) && pc.Packet > 0 && PortTxCount(port) > kStreamQueued ? 1 : 0;
  if (pc.AwaitingRoom != 0) return;
  if (pc.EndOfBatch != 0) {
    pc.PacketSize = kHeaderBlockSize;
    BuildEndOfBatchBlock(pc.Buffer);
  } else if (pc.Packet == 0) {
    pc.PacketSize = kHeaderBlockSize;
    BuildHeaderBlock(pc.Buffer, CurrentName(pc), pc.FileSize, pc.SizeText,
                     g_settings.AnnounceFileInfo != 0 ? &pc.Info : nullptr);
  } else {
    const uint32_t remaining = Unsigned(pc.FileSize) - Unsigned(pc.BytesAcked);
    const bool large = pc.OneKflag != 0 && pc.ErrorCount < kLargeBlockNakLimit &&
                       remaining >= static_cast<uint32_t>(kLargeBlockSize);
    pc.PacketSize = large ? kLargeBlockSize : kSmallBlockSize;
    const int32_t got = FileRead(pc.FileHandle, pc.Buffer, pc.PacketSize);
    if (got <= 0) {
      Finish(port, kErrDiskRead);
      return;
    }
    PadBlock(pc.Buffer, got, pc.PacketSize, g_settings.PadChar);
  }
  pc.State = kTxPrepareBlock;
}

// 208: the whole block laid out as it goes on the line, sent from there on
// every transmission; a fresh count of transmissions.
void StepPrepareBlock(PortControl &pc) {
  pc.WireLength = BuildWireBlock(pc.Wire, pc.Packet, pc.Buffer, pc.PacketSize, pc.NCGchar);
  pc.Tries = 1;
  pc.SilentTries = 0;
  pc.SentOnSilence = 0;
  pc.HeldRequest = 0;
  pc.TryLimit = kBlockTryLimit;
  pc.State = kTxLeadBytes;
}

// 209: lead byte, block number and its complement.
void StepLeadBytes(int16_t port, PortControl &pc) {
  for (int32_t i = 0; i < kBlockHeadSize; ++i) {
    if (SendByte(port, pc.Wire[i]) < 0) return;
  }
  LogLine(port, 1, "%ld COM%d: Packet=%d Size=%ld", PortTickCount(), port + 1, pc.Packet,
          pc.PacketSize);
  pc.State = kTxBeginData;
}

// 210: the data start at the beginning of the block's data.
void StepBeginData(PortControl &pc) {
  pc.BurstDone = 0;
  pc.SendCursor = 0;
  pc.State = kTxBurst;
}

// 211: hand one burst of at most MaxBurst data bytes to the port.
void StepBurst(int16_t port, PortControl &pc) {
  int32_t burst = pc.PacketSize - pc.BurstDone;
  if (burst > g_settings.MaxBurst) burst = g_settings.MaxBurst;
  const uint8_t *data = pc.Wire + kBlockHeadSize + pc.SendCursor;
  // The port queues a whole burst or fails; a failed line ends the transfer
  // here with the port's code instead of at the next single byte.
  const int16_t written = PortWriteBlock(port, data, static_cast<int16_t>(burst));
  if (written < 0) {
    Finish(port, written);
    return;
  }
  LogLine(port, 2, "%ld Packet=%d Burst=%d Sleep=%ld", PortTickCount(), pc.Packet, burst,
          g_settings.BurstSleep);
  pc.TxTotal += static_cast<uint32_t>(burst);
  pc.BurstDone += burst;
  pc.LastTx = data[burst - 1];

  if (pc.BurstDone < pc.PacketSize) {
    pc.SendCursor += burst;
    ArmSleep(port, static_cast<uint32_t>(g_settings.BurstSleep));
    return;
  }
  pc.State = kTxCloseBlock;
  if (pc.Packet == pc.FirstPacket) {
    // The first block of each file has its check value held back (a
    // quarter time unit unless the host set the hold), on every
    // transmission.
    const uint32_t hold = FirstBlockHoldMs();
    if (hold > 0) ArmSleep(port, hold);
  }
}

// True when nothing pauses the block once its lead bytes are queued: its
// data go in one burst, and its check value is not held back.
bool BlockGoesAtOnce(const PortControl &pc) {
  if (g_settings.MaxBurst < pc.PacketSize) return false;
  return pc.Packet != pc.FirstPacket || FirstBlockHoldMs() == 0;
}

void StepCloseBlock(int16_t port, PortControl &pc);

// 210 to 212 in the step of the lead bytes, for a block that goes at once:
// the lead bytes, the data and the check value reach the line together, in
// one write, instead of one write for each step.
void SendWholeBlock(int16_t port, PortControl &pc) {
  StepBeginData(pc);
  StepBurst(port, pc);
  if (pc.State == kTxCloseBlock) StepCloseBlock(port, pc);
}

// A streaming receiver cancelled: nothing it took was acknowledged.
void StreamCancelled(int16_t port, PortControl &pc) {
  LogLine(port, 0, "COM%d: cancelled by the receiver; %ld bytes streamed, none acknowledged",
          port + 1, pc.BytesAcked);
  Finish(port, kErrCancelled);
}

// 212: drop what arrived while the block went out, send the check value and
// arm the reply deadline.
// 212 while streaming: no answer is awaited; what the receiver sent is
// looked through for a cancel. The header is followed by the receiver's
// start character for the data, the end-of-batch block ends the batch
// once it is queued, and every data block counts as sent.
void StreamOn(int16_t port, PortControl &pc) {
  for (int16_t r; (r = ReceiveByte(port)) >= 0;) {
    if (r == CAN && CancelHeard(port)) {
      StreamCancelled(port, pc);
      return;
    }
  }
  if (pc.State == kIdle) return;  // the port failed, or a run of CANs ended it
  if (pc.EndOfBatch != 0) {
    LogLine(port, 1, "%ld COM%d: End of batch sent (streaming)", PortTickCount(), port + 1);
    Finish(port, kOk);
  } else if (pc.Packet == 0) {
    pc.MarkTime = PortTickCount();
    pc.ResumeState = kTxNextBlock;
    pc.State = kTxAwaitStart;
  } else {
    pc.BytesAcked = static_cast<int32_t>(Unsigned(pc.BytesAcked) + Unsigned(pc.PacketSize));
    pc.State = kTxNextBlock;
  }
}

void StepCloseBlock(int16_t port, PortControl &pc) {
  // Streaming has no reply to tell apart from earlier bytes: a cancel among
  // them must not be dropped.
  if (!IsStreaming(pc.NCGchar)) PortRxClear(port);
  const uint8_t *check = pc.Wire + kBlockHeadSize + pc.PacketSize;
  const int32_t length = pc.WireLength - kBlockHeadSize - pc.PacketSize;
  for (int32_t i = 0; i < length; ++i) {
    if (SendByte(port, check[i]) < 0) return;
  }
  if (UsesChecksum(pc.NCGchar)) {
    LogLine(port, 2, "%ld COM%d: Sent packet %d Size=%d NCG=%c CS=%x", PortTickCount(), port + 1,
            pc.Packet, pc.PacketSize, pc.NCGchar, check[0]);
  } else {
    LogLine(port, 2, "%ld COM%d: Sent packet %d Size=%d NCG=%c CRC=%x", PortTickCount(), port + 1,
            pc.Packet, pc.PacketSize, pc.NCGchar, (check[0] << 8) | check[1]);
  }
  pc.SleepUntil = 0;
  if (IsStreaming(pc.NCGchar)) {
    StreamOn(port, pc);
    return;
  }
  if (pc.EndOfBatch != 0) {
    // Every file has been acknowledged: the answer to this block is waited
    // for as long as the answer to an EOT (see EndOfBatchUnanswered).
    pc.MarkTime = PortTickCount();
  } else {
    ArmDeadlineMs(port, ReplyWaitMs());
    pc.ReplyWaitRenewed = 0;
  }
  pc.State = kTxAwaitReply;
}

bool SendAgain(int16_t port, PortControl &pc, bool silent);

// 213 for the end-of-batch block: true when the transfer has ended. A
// receiver may leave as soon as it has the block (on a pty its last ACK is
// often lost when it closes the line); every file was acknowledged, so an
// answer that does not come within the EOT wait, or a line that goes away
// with nothing left to read, ends the batch as a success, with a line that
// says so (recovering, only once the block has gone its four times).
// How long the answer to the end-of-batch block is waited for: the EOT
// wait, and recovering at least the byte gap and half a time unit more. A
// receiver that broke off the block asks for it again only after the byte
// gap of quiet line; a repetition sent within that (or just after it, before
// the request can travel back) keeps its line busy, and the two ends fall
// into step until the tries run out.
uint32_t EndOfBatchWaitMs() {
  if (!Recovering()) return EotWaitMs();
  return std::max(EotWaitMs(), ByteGapMs() + static_cast<uint32_t>(g_settings.TimeUnit) / 2u);
}

bool EndOfBatchUnanswered(int16_t port, PortControl &pc) {
  if (pc.Pending > 0) return false;
  const int16_t waiting = PortRxCount(port);
  if (waiting > 0) return false;
  const bool lineGone = waiting == PORT_ERR_HARDWARE;
  if (!lineGone && !TimeHasPassed(PortTickCount(), pc.MarkTime + EndOfBatchWaitMs())) return false;
  // Recovering, the block goes again first: a receiver that empties its
  // input right after its start character (lrzsz's rb) may have lost it.
  if (!lineGone && Recovering() && SendAgain(port, pc, true)) return true;
  LogLine(port, 0, "COM%d: the end of the batch was not ACKed; every file was", port + 1);
  Finish(port, kOk);
  return true;
}

// Sends the block again after a NAK, a start character or silence (the
// answer counted as one try). At the limit the transfer ends, with -311
// unless every answer was silence, which the caller ends with -313:
// answers false then, true when the block goes again or the transfer ended.
bool SendAgain(int16_t port, PortControl &pc, bool silent) {
  pc.Tries += 1;
  if (silent) pc.SilentTries += 1;
  pc.SentOnSilence = silent ? 1 : 0;
  pc.HeldRequest = 0;
  pc.Deadline = 0;
  PortRxClear(port);
  if (pc.Tries < pc.TryLimit) {
    pc.State = kTxLeadBytes;
    return true;
  }
  if (silent && pc.SilentTries == pc.Tries - 1) return false;
  Finish(port, kErrRetryLimit);
  return true;
}

// A byte that asks for the block again: NAK, or, recovering, a start
// character while the header, block 1 or the end of the batch is awaited.
bool IsRequest(const PortControl &pc, int16_t r) {
  if (r == NAK) return true;
  return Recovering() && IsStartCharacter(static_cast<uint8_t>(r)) && pc.Packet <= 1;
}

// Recovering, after a block went again because its reply wait ran out: a
// receiver that asks again after about as long a silence sends its request
// while the repetition is on its way, and then answers the repetition too.
// Taken at once, that crossed request sent the block a third time, whose
// answer came second and was taken for the next block's, and so on. So the
// first request after such a repetition is held: an answer that follows
// (ACK, or another request) stands in its place, and the held one stands
// only once the block has left the port and the line has stayed quiet for
// a tenth of a time unit. Answers the byte to act on now, or kNoData.
int16_t CrossedRequest(int16_t port, PortControl &pc, int16_t r) {
  const uint32_t now = PortTickCount();
  if (r == kNoData) {
    if (pc.HeldRequest == 0) return kNoData;
    if (PortTxCount(port) > 0) pc.HeldSince = now;
    const uint32_t quiet = static_cast<uint32_t>(g_settings.TimeUnit / kCrossQuietDivisor);
    if (!TimeHasPassed(now, pc.HeldSince + quiet)) return kNoData;
    LogLine(port, 1, "%ld COM%d: Packet %d asked for again after its repetition", now, port + 1,
            pc.Packet);
    r = pc.HeldRequest;
    pc.HeldRequest = 0;
    return r;
  }
  if (pc.SentOnSilence != 0 && IsRequest(pc, r)) {
    pc.SentOnSilence = 0;
    pc.HeldRequest = static_cast<uint8_t>(r);
    pc.HeldSince = now;
    LogLine(port, 1, "%ld COM%d: Packet %d: a request that crossed its repetition, held", now,
            port + 1, pc.Packet);
    return kNoData;
  }
  if (r == ACK || IsRequest(pc, r)) pc.HeldRequest = 0;  // an answer stands in its place
  return r;
}

// 213: await the reply to the block; the deadline alone bounds the wait
// (for the end-of-batch block, the EOT wait).
void StepAwaitReply(int16_t port, PortControl &pc) {
  if (pc.EndOfBatch != 0 && EndOfBatchUnanswered(port, pc)) return;
  int16_t r = ReceiveByte(port);
  if (r < 0 && r != kNoData) return;  // the port failed and the transfer has been ended
  // Recovering, a lone CAN is noise: the reply is still awaited.
  if (r == CAN && !CancelHeard(port)) return;
  if (Recovering() && r != CAN) r = CrossedRequest(port, pc, r);
  if (r < 0) return;  // nothing to act on yet
  // Recovering, a receiver that asks again with its start character did
  // not get the header or block 1 (or the end of the batch).
  if (Recovering() && r != NAK && IsStartCharacter(static_cast<uint8_t>(r)) && pc.Packet <= 1) {
    LogLine(port, 1, "%ld COM%d: Packet %d asked for again", PortTickCount(), port + 1, pc.Packet);
    if (pc.Packet == 0 && pc.EndOfBatch == 0) pc.HeaderAskedAgain = 1;
    // The call chooses the check, as at the start: the call taken first
    // may have been damaged into another (a 'C' into a NAK), and a block
    // sent again with the wrong check never fits what the receiver awaits.
    // The block was laid out with the first call's check: lay it out again.
    if (pc.NCGchar != static_cast<uint8_t>(r)) {
      pc.NCGchar = static_cast<uint8_t>(r);
      pc.WireLength = BuildWireBlock(pc.Wire, pc.Packet, pc.Buffer, pc.PacketSize, pc.NCGchar);
    }
    SendAgain(port, pc, false);
    return;
  }
  const bool reply = r == CAN || r == ACK || r == NAK;
  if (!reply && Recovering()) {
    // Recovering, a byte that is no reply is noise (a damaged ACK or NAK):
    // the block goes again when the reply wait is over.
    LogLine(port, 1, "COM%d:Packet %d expects ACK/NAK, dropped %xH", port + 1, pc.Packet, r);
    return;
  }
  pc.Deadline = 0;
  if (r == CAN) {
    Finish(port, kErrCancelled);
  } else if (r == ACK) {
    if (pc.Packet > 0)
      pc.BytesAcked = static_cast<int32_t>(Unsigned(pc.BytesAcked) + Unsigned(pc.PacketSize));
    pc.State = kTxAfterAck;
    LogLine(port, 1, "%ld COM%d: Packet %d ACKed", PortTickCount(), port + 1, pc.Packet);
  } else if (r == NAK) {
    pc.Tries += 1;
    pc.ErrorCount += 1;
    LogLine(port, 0, "%ld COM%d: Packet %d NAKed", PortTickCount(), port + 1, pc.Packet);
    PortRxClear(port);
    if (pc.Tries >= pc.TryLimit) {
      Finish(port, kErrRetryLimit);
    } else {
      pc.State = kTxLeadBytes;
    }
  } else {
    const int16_t shown = static_cast<int8_t>(static_cast<uint8_t>(r));
    LogLine(port, 1, "COM%d:Packet %d expects ACK/NAK not %xH", port + 1, pc.Packet, shown);
    Finish(port, kErrOutOfSync);
  }
}

// 214: after an acknowledged block. A header block is followed by a fresh
// start character, which sets the check type of the file's data blocks.
void StepAfterAck(int16_t port, PortControl &pc) {
  if (pc.EndOfBatch != 0 || pc.Packet != 0) {
    pc.State = kTxNextBlock;
    return;
  }
  LogLine(port, 2, "%ld COM%d: 'Restart' after packet 0", PortTickCount(), port + 1);
  pc.MarkTime = PortTickCount();
  pc.ResumeState = kTxNextBlock;
  pc.State = kTxAwaitStart;
}

// 215: the next block, or the end of the file (or of the batch).
void StepNextBlock(int16_t port, PortControl &pc) {
  if (Unsigned(pc.BytesAcked) < Unsigned(pc.FileSize)) {
    pc.Packet += 1;
    pc.State = kTxFillBlock;
    return;
  }
  if (pc.FileHandle > 0) {
    FileClose(pc.FileHandle);
    pc.FileHandle = 0;
  }
  if (pc.EndOfBatch != 0) {
    Finish(port, kOk);
    return;
  }
  pc.TryLimit = kEotTryLimit;
  pc.State = kTxSendEot;
}

// 206: send EOT and start its reply clock.
void StepSendEot(int16_t port, PortControl &pc) {
  if (SendByte(port, EOT) < 0) return;
  LogLine(port, 1, "%ld COM%d: EOT sent.", PortTickCount(), port + 1);
  pc.MarkTime = PortTickCount();
  pc.State = kTxAwaitEotAck;
}

// 207: await the ACK of EOT; EOT goes again after each silent time unit.
// Other bytes, NAK included, are dropped without restarting the clock.
void StepAwaitEotAck(int16_t port, PortControl &pc) {
  const int16_t r = ReceiveByte(port);
  if (r < 0 && r != kNoData) return;
  // A NAK asks for the EOT again: it goes at once, and its answer clock
  // starts afresh. A receiver that takes an EOT only after a quiet line
  // answers a second EOT that came too soon with a NAK; without one, the
  // EOT goes again only after the EOT wait.
  // A streaming receiver stops a transfer only by cancelling: its CAN may
  // come after the last block went out.
  // Recovering, a pair of CANs cancels here, streaming or not.
  if (r == CAN && (Recovering() ? pc.CanRun >= kCanPair : IsStreaming(pc.NCGchar))) {
    if (IsStreaming(pc.NCGchar)) {
      StreamCancelled(port, pc);
    } else {
      Finish(port, kErrCancelled);
    }
    return;
  }
  const bool asked = r == NAK;
  if (asked) LogLine(port, 1, "%ld COM%d: EOT NAKed", PortTickCount(), port + 1);
  if (r == kNoData || asked) {
    if (!asked && !TimeHasPassed(PortTickCount(), pc.MarkTime + EotWaitMs())) return;
    pc.TryLimit -= 1;
    if (pc.TryLimit > 0) {
      pc.State = kTxSendEot;
      return;
    }
    LogLine(port, 1, "COM%d: EOT was not ACKed", port + 1);
    if (IsStreaming(pc.NCGchar)) {
      LogLine(port, 0, "COM%d: %ld bytes streamed, none acknowledged; the EOT went unanswered",
              port + 1, pc.BytesAcked);
    } else {
      LogLine(port, 0,
              "COM%d: every data block was ACKed; only the end of the file went unanswered",
              port + 1);
    }
    Finish(port, kErrEotNotAcked);
    return;
  }
  if (r != ACK) return;
  LogLine(port, 1, "%ld COM%d: EOT was ACKed", PortTickCount(), port + 1);
  CountFinishedFile(pc);
  if (pc.BatchFlag != 0) {
    pc.State = kTxNextFile;
  } else {
    Finish(port, kOk);
  }
}

}  // namespace

bool SenderAnswerSilence(int16_t port) {
  PortControl &pc = Control(port);
  if (!Recovering() || IsStreaming(pc.NCGchar) || pc.State != kTxAwaitReply || pc.EndOfBatch != 0)
    return false;
  // A reply wait that ran out with the block still in the port's queue
  // (a slow line behind it) runs once more: the receiver cannot have
  // answered a block it has not all had, and a copy sent now would queue
  // behind it, keeping the line busy until every try is spent.
  if (PortTxCount(port) > 0 && pc.ReplyWaitRenewed == 0) {
    pc.ReplyWaitRenewed = 1;
    ArmDeadlineMs(port, ReplyWaitMs());
    return true;
  }
  LogLine(port, 0, "%ld COM%d: Packet %d unanswered: sent again", PortTickCount(), port + 1,
          pc.Packet);
  return SendAgain(port, pc, true);
}

void SenderStep(int16_t port) {
  PortControl &pc = Control(port);
  switch (pc.State) {
    case kTxBegin:
      StepBegin(pc);
      break;
    case kTxNextFile:
      StepNextFile(port, pc);
      break;
    case kTxAwaitStart:
      StepAwaitStart(port, pc);
      break;
    case kTxFirstBlock:
      StepFirstBlock(pc);
      break;
    case kTxFillBlock:
      StepFillBlock(port, pc);
      break;
    case kTxSendEot:
      StepSendEot(port, pc);
      break;
    case kTxAwaitEotAck:
      StepAwaitEotAck(port, pc);
      break;
    case kTxPrepareBlock:
      StepPrepareBlock(pc);
      break;
    case kTxLeadBytes:
      StepLeadBytes(port, pc);
      if (pc.State == kTxBeginData && BlockGoesAtOnce(pc)) SendWholeBlock(port, pc);
      break;
    case kTxBeginData:
      StepBeginData(pc);
      break;
    case kTxBurst:
      StepBurst(port, pc);
      break;
    case kTxCloseBlock:
      StepCloseBlock(port, pc);
      break;
    case kTxAwaitReply:
      StepAwaitReply(port, pc);
      break;
    case kTxAfterAck:
      StepAfterAck(port, pc);
      break;
    case kTxNextBlock:
      StepNextBlock(port, pc);
      break;
    default:
      Finish(port, kErrInternal);
      break;
  }
}

}  // namespace blk

extern "C" int16_t BLKSTARTTX(int16_t port, const char *fileName, int16_t oneK, int16_t batch) {
  using namespace blk;
  if (!PortAcquired(port)) return kErrPortRange;
  const char *text = fileName != nullptr ? fileName : "";
  // A text that does not fit NameList is refused whole: a cut list would
  // send other files than the caller asked for.
  if (::strnlen(text, kNameListSize) >= static_cast<size_t>(kNameListSize)) return kErrRange;

  PortControl &pc = Control(port);
  LogLine(port, 1, "COM%d:blkStartTx:FileName='%s' OneKflag=%d BatchFlag=%d", port + 1, text, oneK,
          batch);
  BeginTransfer(port, pc, kTxBegin, true);
  CopyName(pc.NameList, text, kNameListSize - 1);
  pc.OneKflag = oneK;
  pc.BatchFlag = static_cast<uint8_t>(batch & 0xFF);
  pc.NCGchar = 0;  // until the receiver's start character comes
  return 1;
}

extern "C" int16_t BLKADDTXFILE(int16_t port, const char *fileName) {
  using namespace blk;
  if (!PortAcquired(port)) return kErrPortRange;
  if (fileName == nullptr || fileName[0] == '\0' ||
      ::strnlen(fileName, kNameListSize) >= static_cast<size_t>(kNameListSize))
    return kErrRange;
  PortControl &pc = Control(port);
  // Only a batch send whose end has not gone out yet takes more files.
  if (pc.State == kIdle || pc.Sending == 0 || pc.BatchFlag == 0 || pc.EndOfBatch != 0)
    return kErrPortNotActive;
  try {
    pc.AddedNames.emplace_back(fileName);
  } catch (...) {  // nothing crosses the C boundary
    return kErrNoMemory;
  }
  return 1;
}
