// The port table: acquiring and releasing the control blocks, and the
// library-wide values that live as long as the library.
#include <new>

#include "blkxfer.h"
#include "block_format.h"
#include "file_io.h"
#include "port_control.h"

namespace blk {

Settings g_settings;
int16_t g_firstPort = -1;
int16_t g_lastPort = -1;

namespace {

PortControl *g_table[kPortCount] = {};
PortControl g_scratch;
int g_failCreationAt = 0;

PortControl *CreateBlock() {
  if (g_failCreationAt > 0 && --g_failCreationAt == 0) return nullptr;
  return new (std::nothrow) PortControl{};
}

// Gives back every block in the table, closing any file a block still
// holds, and leaves no port acquired.
void GiveBackAll() {
  for (PortControl *&slot : g_table) {
    if (slot == nullptr) continue;
    if (slot->FileHandle > 0) FileClose(slot->FileHandle);
    FolderClose(slot->ReceiveDir);
    delete slot;
    slot = nullptr;
  }
  g_firstPort = -1;
  g_lastPort = -1;
}

}  // namespace

bool PortAcquired(int16_t port) {
  return g_firstPort >= 0 && port >= g_firstPort && port <= g_lastPort;
}

PortControl &Control(int16_t port) {
  if (!PortAcquired(port) || g_table[port] == nullptr) {
    g_scratch = PortControl{};
    return g_scratch;
  }
  return *g_table[port];
}

void FailBlockCreation(int n) { g_failCreationAt = n > 0 ? n : 0; }

int BlocksHeld() {
  int n = 0;
  for (const PortControl *slot : g_table) n += slot != nullptr ? 1 : 0;
  return n;
}

}  // namespace blk

using namespace blk;

extern "C" int16_t BLKACQUIRE(int16_t first, int16_t last) {
  if (first < 0 || first >= kPortCount || last < first || last >= kPortCount) return kErrPortRange;
  GiveBackAll();
  for (int16_t port = first; port <= last; ++port) {
    PortControl *block = CreateBlock();
    if (block == nullptr) {
      GiveBackAll();
      return kErrNoMemory;
    }
    g_table[port] = block;
  }
  g_firstPort = first;
  g_lastPort = last;
  BuildCrcTable();
  return kOk;
}

extern "C" int16_t BLKRELEASE(void) {
  if (g_firstPort < 0) return kErrPortRange;
  GiveBackAll();
  return kOk;
}
