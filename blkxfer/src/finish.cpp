// The end of every transfer, and the host's abort.
#include "finish.h"

#include "blkxfer.h"
#include "block_format.h"
#include "events.h"
#include "file_io.h"
#include "message_log.h"
#include "port_control.h"
#include "portsvc.h"

namespace blk {

namespace {

// A failing side tells the peer to give up (common::kBlockFailureCans, and
// why that many), but only once the transfer has put more than its first
// few bytes on the line. The port errors (-1 to -8) send none: the line
// itself has failed.
constexpr int16_t kCancelBurstFrom = PORT_NO_DATA;  // this code and lower
constexpr uint32_t kCancelAfterTx = 3;

}  // namespace

int16_t FinishTransfer(int16_t port, int16_t code) {
  PortControl &pc = Control(port);
  pc.State = kIdle;
  pc.LastCode = code;
  FileEnded(pc, code);  // a file still in hand ends with the transfer
  if (code == kOk) {
    // A batch completes only at its end-of-batch block.
    if (pc.BatchFlag != 0) BatchEnded(pc);
    return kOk;
  }

  LogLine(port, 0, "COM%d: Error %d\n", port + 1, code);
  const int16_t rxQueue = PortRxCount(port);
  const int16_t txQueue = PortTxCount(port);
  LogLine(port, 0, "RxQue=%d TxQue=%d\n", rxQueue, txQueue);
  // State is already 0 here, so EndState (query 1) always answers 0: the
  // classic order of completion, which hosts of the classic interface read.
  pc.EndState = pc.State;

  // A streaming receiver has sent only its start characters when it fails,
  // and its sender stops only when it is cancelled.
  const bool streamTaken = pc.Sending == 0 && IsStreaming(pc.NCGchar) && pc.RxTotal > 0;
  if (code <= kCancelBurstFrom && (pc.TxTotal > kCancelAfterTx || streamTaken)) {
    PortTxClear(port);
    for (int i = 0; i < common::kBlockFailureCans; ++i) PortPutByte(port, CAN);
  }
  if (pc.FileHandle > 0) {
    FileClose(pc.FileHandle);
    pc.FileHandle = 0;
  }
  if (const char *format = FailureLineFormat(code)) {
    LogLine(port, 0, format, port + 1, code, StatusText(code), pc.TracedState);
  }
  return code;
}

}  // namespace blk

using namespace blk;

extern "C" int16_t BLKABORT(int16_t port) {
  if (!PortAcquired(port)) return kErrPortRange;
  PortControl &pc = Control(port);
  pc.LastCode = kErrAborted;
  pc.LogRead = 0;
  pc.LogWrite = 0;
  pc.EndState = kIdle;  // as completion leaves it
  pc.State = kIdle;
  FileEnded(pc, kErrAborted);
  if (pc.FileHandle > 0) {
    FileClose(pc.FileHandle);
    pc.FileHandle = 0;
  }
  PortRxClear(port);
  return kOk;
}
