// The per-port queries: numbers about a port's transfer and its file name.
#include <cstdint>

#include "blkxfer.h"
#include "next_timer.h"
#include "port_control.h"
#include "portsvc.h"

using namespace blk;

namespace {

// Query 14: bytes of the current file acknowledged (sending; BytesAcked
// counts whole blocks, the filler of the last one too, so it is kept to the
// file's size) or written (receiving).
int32_t FileBytes(const PortControl &pc) {
  if (pc.Sending == 0) return pc.BytesWritten;
  const uint32_t acked = static_cast<uint32_t>(pc.BytesAcked);
  const uint32_t size = static_cast<uint32_t>(pc.FileSize);
  return static_cast<int32_t>(acked < size ? acked : size);
}

}  // namespace

extern "C" int16_t BLKGETFILENAME(int16_t port, char *buffer, int16_t size) {
  if (!PortAcquired(port)) return kErrPortRange;
  if (buffer == nullptr || size <= 0) return 0;
  const PortControl &pc = Control(port);
  int32_t start = pc.FileName;
  if (start < 0 || start >= kNameListSize) start = 0;
  const char *name = pc.NameList + start;
  const int32_t room = kNameListSize - start;  // the name never runs past NameList
  int16_t copied = 0;
  while (copied < size) {
    const char c = copied < room ? name[copied] : '\0';
    buffer[copied] = c;
    if (c == '\0') return copied;
    ++copied;
  }
  return copied;
}

extern "C" int32_t BLKGETPARAMETER(int16_t port, int16_t type) {
  // Two fixed answers come before the port check, for any port number,
  // acquired or not. Hosts of the classic interface ask them without a port
  // (query 12 as a sign that the library answers at all); their values
  // carry nothing about a transfer.
  if (type == BLK_QUERY_ZERO) return 0;
  if (type == BLK_QUERY_CONSTANT) return BLK_QUERY_CONSTANT_VALUE;
  if (!PortAcquired(port)) return kErrPortRange;
  const PortControl &pc = Control(port);
  switch (type) {
    case BLK_QUERY_LAST_CODE:
      return pc.LastCode;
    case BLK_QUERY_END_STATE:
      return pc.EndState;   // always 0 (see FinishTransfer)
    case BLK_QUERY_PACKET:  // the whole block count: a file may have more than 32767 blocks
      if (pc.Packet > INT32_MAX) return INT32_MAX;
      if (pc.Packet < INT32_MIN) return INT32_MIN;
      return static_cast<int32_t>(pc.Packet);
    case BLK_QUERY_STATE:
      return pc.State;
    case BLK_QUERY_FILE_SIZE:
      return pc.FileSize;
    case BLK_QUERY_ERROR_COUNT:
      return pc.ErrorCount;
    case BLK_QUERY_LAST_RX:
      return static_cast<int8_t>(pc.LastRx);
    case BLK_QUERY_LAST_TX:
      return static_cast<int8_t>(pc.LastTx);
    case BLK_QUERY_RX_TOTAL:
      return static_cast<int32_t>(pc.RxTotal);
    case BLK_QUERY_TX_TOTAL:
      return static_cast<int32_t>(pc.TxTotal);
    case BLK_QUERY_DRIVER_CALLS:
      return static_cast<int32_t>(pc.DriverCalls);
    case BLK_QUERY_FILE_BYTES:
      return FileBytes(pc);
    case BLK_QUERY_FILES_DONE:
      return pc.FilesDone;
    case BLK_QUERY_NEXT_TIMER:
      return MsUntilNextTimer(pc, PortTickCount());
    case BLK_QUERY_FILE_SIZE_KNOWN:
      return pc.Sending != 0 || pc.SizeKnown != 0 ? 1 : 0;
    case BLK_QUERY_STREAMED:
      return IsStreaming(pc.NCGchar) ? 1 : 0;
    case BLK_QUERY_ZMODEM_START:
      return pc.ZmodemStart.seen() ? 1 : 0;
    case BLK_QUERY_EVENTS_LOST:
      return pc.Events.lost;
    default:
      return kUnknownType;
  }
}
