// The per-port control block, the library-wide settings and the port table.
// Everything about one port's transfer lives in its PortControl.
#ifndef BLKXFER_PORT_CONTROL_H
#define BLKXFER_PORT_CONTROL_H

#include <cstdint>
#include <deque>
#include <string>

#include "block_format.h"  // block and size-text sizes
#include "events.h"        // EventQueue
#include "file_io.h"       // ReceiveFolder
#include "states.h"        // the values of State
#include "status.h"        // the values of LastCode
#include "zmodem_start_watch.h"

namespace blk {

constexpr int16_t kPortCount = BLK_MAX_PORTS;
constexpr int kNameListSize = 1024;           // 1023 characters and the NUL
constexpr int kBufferSize = kLargeBlockSize;  // the largest block's data
constexpr int kLogLines = 12;
constexpr int kLogLineSize = 81;  // 80 characters and the NUL

// A point on the tick clock that may or may not be set. Assigning a plain
// value keeps the old rule that 0 means "not set"; Arm() sets a point that
// counts even when it falls on tick 0 (the clock wraps every 2^32 ms, so a
// sum can land there). Reads as the tick value.
struct TickPoint {
  uint32_t value;
  bool armed;

  TickPoint &operator=(uint32_t v) {
    value = v;
    armed = v != 0;
    return *this;
  }
  void Arm(uint32_t v) {
    value = v;
    armed = true;
  }
  operator uint32_t() const { return value; }
};

// One port's transfer. Created zero-filled by BLKACQUIRE; a start resets
// only the fields that BeginTransfer (transfer_start.h) and the start call
// name. Positions into NameList and Buffer are indices. The classic fields
// come first, in their classic order; the additions follow.
struct PortControl {
  int32_t FileSize;      // sender: size of the file sent; receiver: size announced. Query 4
  int32_t BytesAcked;    // sender: data bytes of the file the receiver has acknowledged
  int32_t BytesWritten;  // receiver: data bytes written to the file
  uint32_t MarkTime;     // tick at which the current measured wait began
  TickPoint SleepUntil;  // armed: BLKDRIVER answers kSleeping until this tick
  TickPoint Deadline;    // armed: once the clock passes it the transfer ends with -313
  int32_t BurstDone;     // sender: data bytes of the current block handed to the port
  int32_t PacketSize;    // data bytes of the current block: 128 or 1024
  int16_t Tries;         // transmissions of the current block (sender) or NAKs for it, plus 1
  int16_t LastCode;      // final status code of the last transfer. Query 0
  // Query 1. Completion sets State to 0 before it copies State here, and
  // BLKABORT sets it to 0, so it always answers 0: hosts of the classic
  // interface read it and expect that.
  int16_t EndState;
  int16_t FirstPacket;  // number of a file's first block: 0 in a batch (its header), else 1
  int16_t FileHandle;   // the open file, library numbering (file_io.h); 0 or below: none
  int16_t RxPacket;     // receiver: block-number byte of the block received
  int16_t RxPacketCmp;  // receiver: its complement byte
  int16_t TryLimit;     // the most Tries allowed: 5 a block, 10 an EOT (sender), 10 NAKs (receiver)
  int16_t ErrorCount;   // NAKs received (sender, per file) or sent (receiver). Query 5
  int16_t OneKflag;     // BLKSTARTTX's request for 1024-byte blocks
  int64_t Packet;       // number of the current block, never wrapped; its low 8 bits go on the wire
  int16_t ResumeState;  // state entered when an awaited start or lead character arrives
  int16_t State;        // current state (states.h); kIdle: no transfer runs. Query 3
  int16_t TracedState;  // state the driver's trace wrote last; shown by completion's failure line
  uint16_t RxCheck;     // receiver: check value received with the block
  uint16_t CalcCheck;   // check value computed over the block's data
  uint8_t BatchFlag;    // batch mode: header blocks announce the files
  uint8_t EndOfBatch;   // sender: no file is left; the end-of-batch block goes out
  uint8_t FlowWait;    // low byte of PortSendReady at the start: the receiver's replies wait for it
  uint8_t NCGchar;     // start character: NAK chooses the checksum, anything else the CRC-16
  int32_t FileName;    // index into NameList: the current file's name (BLKGETFILENAME)
  int32_t NextName;    // index into NameList: the next name of a batch list
  int32_t SendCursor;  // sender: index into the block's data of the next byte to hand to the port
  int32_t WireLength;  // sender: bytes of the block in Wire
  char NameList[kNameListSize];  // sender: the name or list of names; receiver: the name to use
  uint8_t Buffer[kBufferSize];   // the current block's data
  uint8_t Wire[kWireBlockMax];   // sender: the block as it goes on the line (BuildWireBlock)
  uint32_t RxTotal;              // bytes taken from the port in this transfer. Query 9
  uint32_t TxTotal;              // bytes handed to the port in this transfer. Query 10
  uint32_t DriverCalls;          // BLKDRIVER calls in this transfer. Query 11
  char SizeText[kSizeTextSize];  // sender: decimal text of FileSize in the header block
  uint8_t LastRx;                // last byte taken from the port. Query 7, as a signed byte
  uint8_t LastTx;                // last byte handed to the port. Query 8, as a signed byte
  int16_t LogRead;               // index of the next log line to read, 0..11
  int16_t LogWrite;              // index of the next log line to write, 0..11
  char Log[kLogLines][kLogLineSize];  // the message log (message_log.h)
  int16_t Pending;                    // a byte put back for ReceiveByte; 0 or below: none

  // Additions.
  ReceiveFolder ReceiveDir;  // where receives create their files (BLKSETDIRECTORY, file_io.h)
  int32_t FilesDone;         // files of this transfer completed (their EOT acknowledged). Query 15
  uint8_t Sending;           // the last start was BLKSTARTTX: query 14 answers BytesAcked
  uint8_t HostNamed;         // receiver: the host gave the name that every file is created under
  uint8_t SizeKnown;         // receiver: the current file's header announced a usable size
  uint8_t RepeatDue;         // receiver: a NAK has gone out; only the block's repetition may come
  ZmodemStartWatch ZmodemStart;  // receiver: a ZMODEM sender's start before any file
  uint8_t StraySeen;  // receiver: a byte other than a lead byte came since the start character
  uint32_t StrayAt;   // receiver: when the last of those stray bytes came
  uint8_t ReplyWaitRenewed;  // sender: the reply wait ran out with the block still queued
  uint8_t EotHeard;          // receiver: an EOT waits for the line to be quiet after it
  uint8_t EotRepeatable;     // receiver: the last byte taken was an EOT it acknowledged
  uint32_t EotAt;            // receiver: when the last byte of that EOT came
  uint8_t CanRun;            // CAN bytes in a row taken from the line (kCanRunLimit ends it)
  // The current file's modification time and mode: the sender's file
  // (announced when FileInfo is on) or what the header announced to the
  // receiver (applied at the file's end when FileInfo is on); 0 for none.
  FileInfo Info;
  uint32_t LastCallAt;      // tick of the previous BLKDRIVER call while the transfer ran
  uint8_t DeadlineShifted;  // the deadline was moved once for a host that called late
  // Receiver: the CRC-16 and size of the header block the current file
  // came with, to tell its repetition from the header of another file.
  uint16_t HeaderCrc;
  int32_t HeaderSize;
  // Recovery (BLK_SET_RECOVERY). Answers to a block that went unanswered
  // by the line (silence) among its Tries; the receiver's purge of a
  // broken block (dropping bytes until the line is quiet, then answering),
  // when it began and when a byte came last; whether a block has been
  // taken in this receive (the start loop is bounded from then on); the
  // data bytes of the block seen waiting at the last look.
  int16_t SilentTries;
  uint8_t Purging;
  uint32_t PurgeFrom;
  int16_t PurgedBytes;  // bytes the purge dropped; a block's worth when it began inside one
  uint32_t QuietSince;
  uint8_t BlockTaken;
  int16_t DataSeen;
  uint8_t EndHeld;  // receiver: an end-of-batch block waits for a quiet line after it
  // Sender: the header went again because a start character answered it;
  // that character may have been the call for the data behind a lost ACK.
  uint8_t HeaderAskedAgain;
  // Sender, streaming: the next block waits until the line has taken the
  // blocks queued ahead of it; no timer of the port runs meanwhile.
  uint8_t AwaitingRoom;
  // Sender, recovering: the block went again because its reply wait ran
  // out; a request (NAK, or the start character that asks for a first
  // block) read since then, held until the line has stayed quiet, and
  // when the quiet began (see StepAwaitReply).
  uint8_t SentOnSilence;
  uint8_t HeldRequest;
  uint32_t HeldSince;
  // Sender: names added to the batch with BLKADDTXFILE, in their order;
  // each goes whole into NameList when the names before it have gone.
  std::deque<std::string> AddedNames;
  EventQueue Events;  // what happened to the files, for BLKGETEVENT (events.h)
};

// Counts one completed file of the transfer (query 15); the count stops at
// its largest value rather than wrap.
// It is also the file's end: its end event goes to the queue.
inline void CountFinishedFile(PortControl &pc) {
  if (pc.FilesDone < INT32_MAX) ++pc.FilesDone;
  FileEnded(pc, kOk);
}

// Library-wide settings and values; they live as long as the library.
// Their values at load are the defaults that BLK_SET_* in blkxfer.h names.
struct Settings {
  uint8_t WaitFactor = 4;          // time units between start characters, 1..10
  uint8_t PadChar = 0x1A;          // filler after the end of a file's data
  int32_t StartupTimeout = 60000;  // ms the sender waits for a start character
  int32_t TimeUnit = 1000;         // ms: the unit of every other wait
  // Most data bytes one driver step hands to the port. The value at load,
  // 1024, sends a whole block in one step; BLKSETPARAMETER accepts only
  // 1..1023, as the classic interface did, so hosts that probe its range
  // see the same answers, and once changed it cannot be set back to 1024.
  int32_t MaxBurst = 1024;
  int32_t BurstSleep = 0;  // ms of pause between the bursts of one block
  // ms the check value of each file's first block waits after its data;
  // below 0: a quarter TimeUnit, as at load.
  int32_t FirstBlockHold = -1;
  // ms a sender waits for the answer to an EOT (and to the end-of-batch
  // block) before it acts again; below 0: one TimeUnit, as at load.
  int32_t EotWait = -1;
  // Header blocks announce each file's modification time and mode after
  // its size, and a receiver gives them to the files it writes. Off at
  // load: a header then holds the name and the size alone.
  uint8_t AnnounceFileInfo = 0;
  // Both ends answer silence, broken blocks and lone CANs as their peers
  // do, instead of ending the transfer (BLK_SET_RECOVERY). Off at load.
  uint8_t Recovery = 0;
  // ms of silence inside a block after which a recovering receiver drops
  // it; below 0: one TimeUnit, as at load.
  int32_t ByteGap = -1;
  // ms a sender waits for the answer to a block; below 0: ten TimeUnits,
  // as at load.
  int32_t ReplyWait = -1;
  int16_t DebugLevel = 0;  // 0..3: which log lines are written
};
extern Settings g_settings;

// The first-block hold and the EOT wait in force, in ms.
inline uint32_t FirstBlockHoldMs() {
  if (g_settings.FirstBlockHold >= 0) return static_cast<uint32_t>(g_settings.FirstBlockHold);
  return static_cast<uint32_t>(g_settings.TimeUnit >> 2);  // the two lowest bits dropped
}
inline uint32_t EotWaitMs() {
  if (g_settings.EotWait >= 0) return static_cast<uint32_t>(g_settings.EotWait);
  return static_cast<uint32_t>(g_settings.TimeUnit);
}
// The byte gap and the reply wait in force, in ms.
inline uint32_t ByteGapMs() {
  if (g_settings.ByteGap >= 0) return static_cast<uint32_t>(g_settings.ByteGap);
  return static_cast<uint32_t>(g_settings.TimeUnit);
}
constexpr uint32_t kReplyWaitUnits = 10;  // the reply wait at load, in time units
inline uint32_t ReplyWaitMs() {
  if (g_settings.ReplyWait >= 0) return static_cast<uint32_t>(g_settings.ReplyWait);
  return kReplyWaitUnits * static_cast<uint32_t>(g_settings.TimeUnit);
}
inline bool Recovering() { return g_settings.Recovery != 0; }

extern int16_t g_firstPort;  // -1 when no range is acquired
extern int16_t g_lastPort;

// The port check: true when port lies in the acquired range.
bool PortAcquired(int16_t port);

// The block of an acquired port (the port check must have passed; any other
// port gets a scratch block, so a slip never touches freed memory).
PortControl &Control(int16_t port);

// Test hook: the n-th control block created from now on cannot be created
// (1 = the next one); 0 turns the failure off.
void FailBlockCreation(int n);

// How many control blocks the library holds (for tests: 0 once released).
int BlocksHeld();

}  // namespace blk

#endif
