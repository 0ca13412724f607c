// The one state record of the plain-text engine and the numbers it runs on.
#ifndef PLNXFER_TEXT_CONTROL_H
#define PLNXFER_TEXT_CONTROL_H

#include <cstdint>

#include "line_bytes.h"
#include "plnxfer.h"
#include "status.h"  // the values of LastCode

namespace pln {

// Control bytes on the line.
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
using common::kCan;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;

constexpr int kBufferSize = 512;  // one file piece
constexpr int kLineChars = 80;    // longest message or echo line
constexpr int kQueueLines = 5;    // message queue depth
constexpr int kNameChars = 1023;  // longest file name that is taken
constexpr int kErrTextSize = 256;

// A failure and an abort tell the peer to give up with this many CANs.
constexpr int kCancelBytes = common::kTextFailureCans;

// Values PLNINIT gives.
constexpr int16_t kBurst = 32;
constexpr int16_t kLowMark = 64;
constexpr int16_t kMarkMargin = 64;  // HighMark = queue size - this
constexpr int32_t kDefaultIdleLimit = 10000;

// Driver states, named after the public PLN_STATE_* macros; each value is
// the number that PLNGETPARAMETER(PLN_QUERY_STATE) and the failure lines
// show. Before PLNINIT State is PLN_STATE_UNINITIALISED, which no step
// serves.
enum TextState : int16_t {
  kStateIdle = PLN_STATE_IDLE,
  kStateSendOpen = PLN_STATE_SEND_OPEN,
  kStateSendRead = PLN_STATE_SEND_READ,
  kStateSendWaitXon = PLN_STATE_SEND_WAIT_XON,
  kStateSendBurst = PLN_STATE_SEND_BURST,
  kStateSendPause = PLN_STATE_SEND_PAUSE,
  kStateSendEnd = PLN_STATE_SEND_END,
  kStateRecvClear = PLN_STATE_RECV_CLEAR,
  kStateRecvCreate = PLN_STATE_RECV_CREATE,
  kStateRecvWaitFirst = PLN_STATE_RECV_WAIT_FIRST,
  kStateRecvCapture = PLN_STATE_RECV_CAPTURE,
  kStateRecvWrite = PLN_STATE_RECV_WRITE,
  kStateRecvEnd = PLN_STATE_RECV_END,
};

// What PLNDRIVER and each step answer.
constexpr int16_t kRunning = PLN_DRIVER_RUNNING;  // goes on, or completed normally
constexpr int16_t kEnded = PLN_DRIVER_IDLE;       // idle, or ended by a failure now

struct TextControl {
  int16_t Initialised;            // 1 once PLNINIT has run; never cleared
  int16_t EchoLen;                // characters held in EchoLine
  int16_t MsgRead;                // index of the oldest queued line, 0..4
  int16_t MsgCount;               // lines queued, 0..5
  char ErrText[kErrTextSize];     // scratch for the failure line
  int32_t ByteCount;              // bytes handed to the port (send) / stored (receive)
  uint32_t MarkTime;              // receive: tick of the last activity
  uint32_t PaceUntil;             // send: tick at which the current pause ends
  int32_t IdleLimit;              // receive: ms of silence that end the capture
  int32_t FirstLimit;             // receive: ms to wait for the first byte
  int16_t ChunkLen;               // send: bytes placed in Buffer by the last read
  int16_t BufPos;                 // send: next byte of Buffer; receive: bytes held
  int16_t LastCode;               // failure that ended the last transfer, 0 if none
  int16_t ErrorState;             // State when that failure came, 0 if none
  int16_t FileHandle;             // open file (1 or more), 0 or below when none
  int16_t Port;                   // port number for every port operation
  int16_t State;                  // a TextState, or 0 before PLNINIT
  int16_t TracedState;            // State with which PLNDRIVER was last entered
  int16_t Echo;                   // non-zero: the text is echoed as message lines
  int16_t FlowState;              // kXon or kXoff (last received / last sent)
  int16_t LowMark;                // receive-queue count at or below which XON goes out
  int16_t HighMark;               // receive-queue count at or above which XOFF goes out
  int16_t Burst;                  // most bytes handed to the port in one step
  int16_t PaceDelay;              // ms of pause after a burst
  int16_t FlowControl;            // non-zero: XON/XOFF flow control
  uint8_t EndChar;                // end byte; 0 sends none and ends a capture on NUL
  int16_t NameTooLong;            // non-zero: the start call's name did not fit
  char FileName[kNameChars + 1];  // the start call's file name
  uint8_t Buffer[kBufferSize];    // file data on its way to the port or the file
  char EchoLine[kLineChars + 1];  // echo line being assembled
  char MsgLines[kQueueLines][kLineChars + 1];  // the message queue

  // Additions.
  int32_t FileBytes;  // bytes taken from the file (send) / written to it (capture)
  int16_t EndReason;  // how the last transfer ended: PLN_END_*
  uint8_t CanRun;     // send under flow control: CAN bytes in a row from the peer
};

// CAN bytes in a row from the peer that stop a send under flow control,
// as one CAN stops a held send.
using common::kCanRunLimit;

// The library's single record; zero (not initialised, no file) at load.
extern TextControl g_text;

// True when FileHandle holds an open file.
inline bool HasFile() { return g_text.FileHandle > 0; }

// Closes the file the record holds, if any, and marks it as none.
void CloseHeldFile();

// Puts the record back to its load state (closing any file it holds), as if
// the library had just been loaded. For tests.
void ResetTextControl();

}  // namespace pln

#endif
