// The per-port queries: numbers about a port's transfer and its file name.
#include <cstdint>

#include "blkxfer.h"
#include "host_additions.h"
#include "port_control.h"

using namespace blk;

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
  if (type == 6) return 0;
  if (type == 12) return 578;
  if (!PortAcquired(port)) return kErrPortRange;
  const PortControl &pc = Control(port);
  switch (type) {
    case 0:
      return pc.LastCode;
    case 1:
      return pc.EndState;
    case 2:  // the whole block count: a file may have more than 32767 blocks
      if (pc.Packet > INT32_MAX) return INT32_MAX;
      if (pc.Packet < INT32_MIN) return INT32_MIN;
      return static_cast<int32_t>(pc.Packet);
    case 3:
      return pc.State;
    case 4:
      return pc.FileSize;
    case 5:
      return pc.ErrorCount;
    case 7:
      return static_cast<int8_t>(pc.LastRx);
    case 8:
      return static_cast<int8_t>(pc.LastTx);
    case 9:
      return static_cast<int32_t>(pc.RxTotal);
    case 10:
      return static_cast<int32_t>(pc.TxTotal);
    case 11:
      return static_cast<int32_t>(pc.DriverCalls);
    default: {
      int32_t value = -1;
      return HostQuery(pc, type, value) ? value : -1;
    }
  }
}
