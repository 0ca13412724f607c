// What the command line asks for, after parsing and checking.
#ifndef XFER_OPTIONS_H
#define XFER_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/exit_status.h"
#include "files/staging.h"

namespace xfer {

// The check value of a file's first block follows its data at once: no
// receiver tried (lrzsz, python3-xmodem) needs a pause there, and the
// engine's own quarter second cost every small file of a batch that much.
constexpr int kDefaultFirstBlockHoldMs = 0;
// lrzsz's receivers take an EOT only after a second of quiet line and answer
// an EOT repeated within it with a NAK; half a second more leaves room for a
// USB adapter's latency both ways and a busy machine.
constexpr int kDefaultEotWaitMs = 1500;
// A sender sends a block again after 5 s without an answer: lrzsz's
// receivers NAK a block only after about 10 s of silence and ask for a lost
// first block again 11 s (rb) or 14 s (rx) after their first request, too
// late for a sender that gives up at 10 s (docs/wire_format.md, Recovery).
constexpr int kDefaultReplyWaitMs = 5000;

// The engine's tuning settings; unset ones keep the engine's values.
struct EngineSettings {
  std::optional<int> timeoutUnitMs;    // BLK_SET_TIME_UNIT
  std::optional<int> startupTimeoutS;  // BLK_SET_STARTUP_TIMEOUT
  std::optional<int> waitFactor;       // BLK_SET_WAIT_FACTOR
  std::optional<int> burst;            // BLK_SET_MAX_BURST
  std::optional<int> burstSleepMs;     // BLK_SET_BURST_SLEEP
  std::optional<int> pad;              // BLK_SET_PAD_CHAR
  // BLK_SET_FIRST_BLOCK_HOLD and BLK_SET_EOT_WAIT: xfer always sets them,
  // to these defaults unless told (README, "Timing against other programs").
  int firstBlockHoldMs = kDefaultFirstBlockHoldMs;
  int eotWaitMs = kDefaultEotWaitMs;
  // BLK_SET_FILE_INFO: headers carry each file's modification time and
  // mode, and a batch receive gives them to the files (--no-times: off).
  bool fileInfo = true;
  // BLK_SET_RECOVERY: answer silence, broken blocks and a lone CAN as the
  // peers do (--no-recovery: off), with BLK_SET_REPLY_WAIT at this.
  bool recovery = true;
  int replyWaitMs = kDefaultReplyWaitMs;
};

// The ZMODEM engine's settings for a port (--subpacket, --window, ...).
struct ZmodemSettings {
  int32_t subpacket = 0;  // sender's data subpacket in bytes; 0: the engine's
  int32_t window = 0;     // sender's window in bytes; 0: stream
  int32_t rxBuffer = 0;   // receiver's announced buffer; 0: none (stream to it)
  bool escapeControls = false;
  bool crc32 = true;
  bool resume = false;
  bool keepTimes = true;
  int32_t timeoutMs = 0;  // silence before a retry; 0: the engine's
};

struct CommonOptions {
  std::vector<std::string> ports;  // devices as the user gave them
  int32_t baud = 115200;
  bool rtscts = false;
  EngineSettings engine;
  bool verbose = false;
  int debug = 1;
  bool quiet = false;
  std::string report;  // JSON report file; empty: none; "-": standard output
};

struct SendOptions {
  CommonOptions common;
  std::vector<std::string> files;
  bool oneK = false;
  bool ymodem = false;
  bool zmodem = false;  // -z: a ZMODEM batch
  ZmodemSettings zm;
};

struct ReceiveOptions {
  CommonOptions common;
  std::string file;  // empty: names from the sender (batch)
  bool checksum = false;
  bool ymodem = false;
  bool streaming = false;  // -g: YMODEM-g, the sender streams (implies -y)
  std::string dir = ".";
  bool dirGiven = false;  // --dir was on the command line
  Collision collision = Collision::kKeep;
  int waitS = 120;        // for a sender to begin; 0: no limit
  bool stripPad = false;  // XMODEM: cut the trailing 0x1A filler of the last block
  bool zmodem = false;    // -z: a ZMODEM batch
  ZmodemSettings zm;      // zm.resume: continue a NAME.part the sender confirms
};

struct TextSendOptions {
  CommonOptions common;
  std::string file;
  int charDelayMs = 0;
  int lineDelayMs = 0;
  int map = 0;  // PLN_MAP_* bits
  int endByte = 0;
  bool xonxoff = false;
  bool echo = false;
};

struct CaptureOptions {
  CommonOptions common;
  std::string file;
  std::optional<int> endByte;  // none: no byte ends the capture
  int firstWaitS = 30;
  int idleS = 10;
  bool xonxoff = false;
  bool echo = false;
};

struct DemoOptions {
  std::vector<std::string> files;  // empty: sample files made for the run
  bool streaming = false;          // -g: the receivers ask for YMODEM-g
  bool zmodem = false;             // -z: the pairs speak ZMODEM
  int32_t baud = 115200;
  int latencyMs = 0;
  double flip = 0;
  uint32_t seed = 1;
  int pairs = 1;                    // cables, each with a sending and a receiving end
  std::vector<std::string> faults;  // PAIR:OPTIONS, sim options for one cable
  bool quiet = false;
  bool verbose = false;
  int debug = 1;
  std::string report;
  bool keep = false;  // keep the received files (their folder is shown)
};

int RunSend(const SendOptions &o);
int RunReceive(const ReceiveOptions &o);
int RunTextSend(const TextSendOptions &o);
int RunCapture(const CaptureOptions &o);
int RunDemo(const DemoOptions &o);
// zmodem_commands.cpp: send and receive with -z.
int RunZmodemSend(const SendOptions &o);
int RunZmodemReceive(const ReceiveOptions &o);

}  // namespace xfer

#endif
