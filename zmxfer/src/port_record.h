// The record of one port: its settings, where its transfer stands, its
// file, its counters, its message log and its event queue. Private to the
// library; the host sees only the numbers the queries give.
#ifndef ZMXFER_PORT_RECORD_H
#define ZMXFER_PORT_RECORD_H

#include <array>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "frame_reader.h"
#include "zdle.h"
#include "zmxfer.h"

namespace zm {

struct Settings {
  int32_t subpacket = 1024;
  int32_t window = 0;
  int32_t rxBuffer = 0;
  bool escCtl = false;
  bool crc32 = true;
  bool resume = false;
  bool keepTimes = true;
  int32_t timeoutMs = 10000;
  int32_t retries = 10;
  int32_t startupMs = 60000;
};

// Where a transfer stands. One step of the driver serves the state the
// record is in; each state names what it waits for.
enum class State : uint8_t {
  kIdle,
  // sender
  kTxAwaitRinit,      // "rz\r" ZRQINIT sent: await the receiver's ZRINIT
  kTxAwaitSinitAck,   // ZSINIT sent (we escape every control): await ZACK
  kTxNextFile,        // open the next queued file, send ZFILE; or ZFIN at the end
  kTxAwaitFileReply,  // ZFILE sent: await ZRPOS, ZSKIP or ZCRC
  kTxCrcAnswer,       // a ZCRC asked for: read the file's bytes, a chunk a step
  kTxData,            // streaming subpackets from the file position
  kTxAwaitAck,        // a ZCRCW went out (a receiver without overlapped I/O): await ZACK
  kTxAwaitEofReply,   // ZEOF sent: await ZRINIT (file done) or ZRPOS
  kTxAwaitFin,        // ZFIN sent: await the receiver's ZFIN, then "OO"
  // receiver
  kRxAwaitFile,  // ZRINIT sent: await ZFILE, ZSINIT or ZFIN
  kRxSinitData,  // ZSINIT came: read its subpacket
  kRxFileInfo,   // ZFILE came: read its subpacket
  kRxPartCrc,    // resume: CRC-32 of NAME.part, a chunk a step
  kRxAwaitCrc,   // ZCRC asked: await the sender's answer
  kRxAwaitData,  // ZRPOS sent (or a frame ended): await ZDATA at our offset, or ZEOF
  kRxData,       // reading subpackets into the file
  kRxAwaitOo,    // our ZFIN answered theirs: take "OO"
};

inline constexpr int kLogLines = 12;
inline constexpr int kLogLineSize = 81;

struct QueuedFile {
  std::string path;
  std::string name;
};

struct PortRecord {
  int16_t port = 0;
  Settings settings;
  State state = State::kIdle;
  int16_t lastCode = ZM_OK;
  int16_t firstFileCode = ZM_OK;  // the first file that did not arrive whole

  // The line.
  FrameReader reader;
  Escaper escaper;
  std::vector<uint8_t> out;  // bytes built in this step, handed to the port at its end
  bool crc32 = false;        // subpackets and binary headers carry CRC-32
  int32_t window = 0;        // sender: bytes ahead of the last ZACK, 0 streaming
  bool overlappedIo = true;  // sender: the receiver takes data while it writes
  uint32_t deadline = 0;     // the running timer, when armed
  bool timerArmed = false;
  uint32_t lastRxAt = 0;    // when bytes last came
  bool pausedRun = false;   // receiver: the bytes since the last subpacket came after a pause
  uint32_t startupEnd = 0;  // the far end must have begun by then
  int32_t tries = 0;        // retries of the thing awaited now

  // The files.
  int receiveDir = -1;  // folder descriptor, -1 the current folder
  std::deque<QueuedFile> queue;
  std::set<std::string> namesTaken;  // receiver: names of this transfer's files
  bool batchEnded = false;
  int fd = -1;
  std::vector<uint8_t> pending;  // receiver: file bytes taken, not yet written (see kWriteBatch)
  std::string fileName;          // as on the wire
  int64_t fileSize = -1;
  int64_t fileMtime = 0;
  uint32_t fileMode = 0;
  int64_t position = 0;  // sender: next byte to send; receiver: next byte to write
  int64_t acked = 0;     // sender: the receiver's last ZACK
  int64_t runStart = 0;  // sender: where the ZDATA frame under way began
  // Sender with a window: the ends of its latest subpackets, which a cut
  // at the window's edge takes off the subpacket grid.
  std::array<int64_t, 64> recentEnds{};
  size_t recentCount = 0;              // how many of recentEnds hold an end
  size_t recentNext = 0;               // where the next end goes
  int64_t crcLength = 0;               // bytes a ZCRC covers
  int64_t crcDone = 0;                 // of them read so far
  uint32_t crcRun = 0;                 // the running CRC-32 over them
  uint32_t lastRestart = 0xFFFFFFFFu;  // sender: offset of the last ZRPOS
  bool fileOpen = false;               // a file has begun and not ended
  bool resuming = false;               // receiver: fd is NAME.part, its CRC awaits the sender's
  uint32_t partCrc = 0;                // receiver: the finished CRC-32 of NAME.part
  int64_t partLength = 0;              // receiver: its length
  uint8_t sinitFlags = 0;              // receiver: the ZSINIT header's flags, until its subpacket
  int oSeen = 0;                       // receiver: 'O's of the closing "OO"
  // Receiver: a CRC-16 subpacket that looked like two run together, taken
  // as damage the first time; the same one again at the same offset is the
  // file's own data.
  int64_t mergeAt = -1;
  int32_t mergeMark = -1;
  int32_t mergeLength = -1;
  bool rposPending = false;  // receiver: a ZRPOS went out; frames until its ZDATA are stale

  // Counters of this transfer.
  int64_t filesDone = 0;
  int64_t restarts = 0;
  int64_t resumedBytes = 0;
  int64_t totalBytes = 0;
  int64_t errors = 0;
  int64_t rxTotal = 0;
  int64_t txTotal = 0;
  int64_t eventsLost = 0;

  // What the host drains.
  char log[kLogLines][kLogLineSize] = {};
  int logRead = 0;
  int logWrite = 0;
  ZMEvent events[ZM_EVENT_QUEUE] = {};
  int eventRead = 0;
  int eventCount = 0;
};

// The record of an acquired port, or nullptr.
PortRecord *Record(int16_t port);

// The library-wide debug level.
extern int g_debugLevel;

bool IsSender(State s);
bool IsReceiver(State s);

}  // namespace zm

#endif
