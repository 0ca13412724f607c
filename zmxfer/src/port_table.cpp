// The port table (acquiring and releasing the records), the settings, the
// queries, the receive folder and the names.
#include <new>

#include "engine.h"
#include "file_calls.h"
#include "port_record.h"
#include "status_texts.h"
#include "zmxfer.h"

namespace zm {
namespace {

PortRecord *g_table[ZM_MAX_PORTS] = {};

void GiveBackAll() {
  for (PortRecord *&slot : g_table) {
    if (slot == nullptr) continue;
    if (slot->fileOpen) WritePending(*slot);  // a receive cut short keeps what came whole
    common::CloseDescriptor(slot->fd);
    common::CloseDescriptor(slot->receiveDir);
    delete slot;
    slot = nullptr;
  }
}

struct Range {
  int16_t type;
  int32_t low;
  int32_t high;
  int32_t Settings::*field;  // null: a flag
  bool Settings::*flag;
};

constexpr Range kRanges[] = {
    {ZM_SET_SUBPACKET, 32, kMaxSubpacket, &Settings::subpacket, nullptr},
    {ZM_SET_WINDOW, 0, 1048576, &Settings::window, nullptr},
    {ZM_SET_RX_BUFFER, 0, 65535, &Settings::rxBuffer, nullptr},
    {ZM_SET_ESCCTL, 0, 1, nullptr, &Settings::escCtl},
    {ZM_SET_CRC32, 0, 1, nullptr, &Settings::crc32},
    {ZM_SET_RESUME, 0, 1, nullptr, &Settings::resume},
    {ZM_SET_KEEP_TIMES, 0, 1, nullptr, &Settings::keepTimes},
    {ZM_SET_TIMEOUT, 100, 60000, &Settings::timeoutMs, nullptr},
    {ZM_SET_RETRIES, 1, 100, &Settings::retries, nullptr},
    {ZM_SET_STARTUP, 1000, 600000, &Settings::startupMs, nullptr},
};

// Values between 1 and 255 of the window and the receiver's buffer are too
// small to carry a subpacket: refused.
constexpr int32_t kSmallestWindow = 256;

int64_t NextTimer(const PortRecord &r) {
  if (r.state == State::kIdle) return -1;
  if (IsSender(r.state) ? SenderHasWork(r) : ReceiverHasWork(r)) return 0;
  if (!r.timerArmed) return -1;
  const uint32_t now = PortTickCount();
  if (Passed(now, r.deadline) || now == r.deadline) return 0;
  return static_cast<int64_t>(r.deadline - now);
}

}  // namespace

PortRecord *Record(int16_t port) {
  if (port < 0 || port >= ZM_MAX_PORTS) return nullptr;
  return g_table[port];
}

bool IsSender(State s) { return s >= State::kTxAwaitRinit && s <= State::kTxAwaitFin; }
bool IsReceiver(State s) { return s >= State::kRxAwaitFile && s <= State::kRxAwaitOo; }

}  // namespace zm

using namespace zm;

extern "C" int16_t ZMACQUIRE(int16_t first, int16_t last) {
  if (first < 0 || last < first || last >= ZM_MAX_PORTS) return ZM_ERR_PORT_RANGE;
  GiveBackAll();
  for (int16_t port = first; port <= last; ++port) {
    PortRecord *r = new (std::nothrow) PortRecord{};
    if (r == nullptr) {
      GiveBackAll();
      return ZM_ERR_NO_MEMORY;
    }
    r->port = port;
    g_table[port] = r;
  }
  return ZM_OK;
}

extern "C" int16_t ZMRELEASE(void) {
  bool any = false;
  for (const PortRecord *slot : g_table) any = any || slot != nullptr;
  if (!any) return ZM_ERR_PORT_RANGE;
  GiveBackAll();
  return ZM_OK;
}

extern "C" int16_t ZMDEBUG(int16_t level) {
  g_debugLevel = level & 3;
  return static_cast<int16_t>(g_debugLevel);
}

extern "C" int32_t ZMSETPARAMETER(int16_t port, int16_t type, int32_t value) {
  PortRecord *r = Record(port);
  if (r == nullptr) return ZM_ERR_PORT_RANGE;
  if (r->state != State::kIdle) return ZM_ERR_BUSY;
  for (const Range &range : kRanges) {
    if (range.type != type) continue;
    if (value < range.low || value > range.high) return ZM_ERR_BAD_ARGUMENT;
    if (range.flag != nullptr) {
      r->settings.*range.flag = value != 0;
    } else {
      if ((type == ZM_SET_WINDOW || type == ZM_SET_RX_BUFFER) && value > 0 &&
          value < kSmallestWindow)
        return ZM_ERR_BAD_ARGUMENT;
      r->settings.*range.field = value;
    }
    return value;
  }
  return ZM_ERR_BAD_ARGUMENT;
}

extern "C" int64_t ZMGETPARAMETER(int16_t port, int16_t type) {
  PortRecord *r = Record(port);
  if (r == nullptr) return ZM_ERR_PORT_RANGE;
  switch (type) {
    case ZM_QUERY_LAST_CODE:
      return r->state == State::kIdle ? r->lastCode : ZM_OK;
    case ZM_QUERY_ROLE:
      return IsSender(r->state)     ? ZM_ROLE_SENDING
             : IsReceiver(r->state) ? ZM_ROLE_RECEIVING
                                    : ZM_ROLE_IDLE;
    case ZM_QUERY_FILE_BYTES:
      return r->position;
    case ZM_QUERY_FILE_SIZE:
      return r->fileSize;
    case ZM_QUERY_FILES_DONE:
      return r->filesDone;
    case ZM_QUERY_RESTARTS:
      return r->restarts;
    case ZM_QUERY_RESUMED_BYTES:
      return r->resumedBytes;
    case ZM_QUERY_NEXT_TIMER:
      return NextTimer(*r);
    case ZM_QUERY_TOTAL_BYTES:
      return r->totalBytes;
    case ZM_QUERY_ERRORS:
      return r->errors;
    case ZM_QUERY_RX_TOTAL:
      return r->rxTotal;
    case ZM_QUERY_TX_TOTAL:
      return r->txTotal;
    case ZM_QUERY_FILES_QUEUED:
      return static_cast<int64_t>(r->queue.size());
    case ZM_QUERY_EVENTS_LOST:
      return r->eventsLost;
    case ZM_QUERY_CRC32:
      return r->crc32 ? 1 : 0;
    case ZM_QUERY_WINDOW:
      return r->window;
    default:
      return -1;
  }
}

extern "C" int16_t ZMSETDIRECTORY(int16_t port, const char *dir) {
  PortRecord *r = Record(port);
  if (r == nullptr) return ZM_ERR_PORT_RANGE;
  if (r->state != State::kIdle) return ZM_ERR_BUSY;
  int fd = common::kCurrentFolder;
  if (dir != nullptr && dir[0] != '\0') {
    fd = common::OpenFolder(dir);
    if (fd < 0) return ZM_ERR_CANNOT_OPEN;
  }
  common::CloseDescriptor(r->receiveDir);
  r->receiveDir = fd;
  return ZM_OK;
}

extern "C" int16_t ZMGETFILENAME(int16_t port, char *buffer, int16_t size) {
  PortRecord *r = Record(port);
  if (r == nullptr) return ZM_ERR_PORT_RANGE;
  if (buffer == nullptr || size <= 0) return 0;
  return common::CopyText(r->fileName.c_str(), buffer, size);
}
