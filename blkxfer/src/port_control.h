// The per-port control block, the library-wide settings and the port table.
#ifndef BLKXFER_PORT_CONTROL_H
#define BLKXFER_PORT_CONTROL_H

#include <cstdint>

#include "block_format.h"  // block and size-text sizes
#include "states.h"        // the values of State
#include "status.h"        // the values of LastCode

namespace blk {

constexpr int16_t kPortCount = 20;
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
// only the fields it names. Positions into NameList and Buffer are indices.
struct PortControl {
  int32_t FileSize;
  int32_t BytesAcked;
  int32_t BytesWritten;
  uint32_t MarkTime;
  TickPoint SleepUntil;  // not armed: not sleeping
  TickPoint Deadline;    // not armed: no deadline
  int32_t BurstDone;
  int32_t PacketSize;
  int16_t Tries;
  int16_t LastCode;
  int16_t EndState;
  int16_t FirstPacket;
  int16_t FileHandle;  // library numbering (file_io.h); 0 or below: none
  int16_t RxPacket;
  int16_t RxPacketCmp;
  int16_t TryLimit;
  int16_t ErrorCount;
  int16_t OneKflag;
  int64_t Packet;  // whole block count: never wraps; its low 8 bits go on the wire
  int16_t ResumeState;
  int16_t State;
  int16_t TracedState;
  uint16_t RxCheck;
  uint16_t CalcCheck;
  uint8_t BatchFlag;
  uint8_t EndOfBatch;
  uint8_t FlowWait;
  uint8_t NCGchar;
  uint8_t BlockStart;
  int32_t FileName;    // index into NameList
  int32_t NextName;    // index into NameList
  int32_t SendCursor;  // index into Buffer
  char NameList[kNameListSize];
  uint8_t Buffer[kBufferSize];
  uint32_t RxTotal;
  uint32_t TxTotal;
  uint32_t DriverCalls;
  char SizeText[kSizeTextSize];
  uint8_t LastRx;  // answered as a signed 8-bit value
  uint8_t LastTx;
  int16_t LogRead;
  int16_t LogWrite;
  char Log[kLogLines][kLogLineSize];
  int16_t Pending;  // a byte put back for ReceiveByte; 0 or below: none
  // Host additions (host_additions.h).
  int32_t ReceiveDir;  // folder receives create files in: descriptor + 1; 0: the current folder
  int32_t FilesDone;   // files of this transfer completed. Query 15
  uint8_t Sending;     // the last start was BLKSTARTTX: query 14 answers BytesAcked
};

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
  int16_t DebugLevel = 0;  // 0..3: which log lines are written
};
extern Settings g_settings;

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

}  // namespace blk

#endif
