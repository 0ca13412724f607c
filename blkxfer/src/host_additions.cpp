// BLKSETDIRECTORY and the progress queries 14 and 15.
#include "host_additions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "blkxfer.h"

namespace blk {

// ReceiveDir holds the descriptor plus 1, so 0 can mean the current folder: descriptor 0 is kept
// as 1 and comes back here as 0.
int ReceiveFolder(const PortControl &pc) { return pc.ReceiveDir > 0 ? pc.ReceiveDir - 1 : -1; }

void ReleaseReceiveFolder(PortControl &pc) {
  if (pc.ReceiveDir > 0) ::close(pc.ReceiveDir - 1);
  // Zeroed so that a second release does not close a descriptor number the system may have reused.
  pc.ReceiveDir = 0;
}

void NoteTransferStart(PortControl &pc, bool sending) {
  pc.FilesDone = 0;
  pc.Sending = sending ? 1 : 0;
}

void CountFinishedFile(PortControl &pc) {
  // Stops at INT32_MAX, since one more step would overflow a signed count.
  if (pc.FilesDone < INT32_MAX) ++pc.FilesDone;
}

bool HostQuery(const PortControl &pc, int16_t type, int32_t &value) {
  switch (type) {
    case BLK_QUERY_FILE_BYTES:
      if (pc.Sending != 0) {
        // BytesAcked counts whole blocks, the filler of the last one too.
        uint32_t acked = static_cast<uint32_t>(pc.BytesAcked);
        uint32_t size = static_cast<uint32_t>(pc.FileSize);
        // A 200-byte file sent as two 128-byte blocks has 256 acknowledged, shown as 200.
        value = static_cast<int32_t>(acked < size ? acked : size);
      } else {
        value = pc.BytesWritten;
      }
      return true;
    case BLK_QUERY_FILES_DONE:
      value = pc.FilesDone;
      return true;
    default:
      return false;
  }
}

}  // namespace blk

using namespace blk;

extern "C" int16_t BLKSETDIRECTORY(int16_t port, const char *dir) {
  if (!PortAcquired(port)) return kErrPortRange;
  PortControl &pc = Control(port);
  if (dir == nullptr || dir[0] == '\0') {
    ReleaseReceiveFolder(pc);
    return kOk;
  }
  int fd;
  do {
    fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kErrCannotOpen;
  // The old folder is closed only after the new one has opened, so a failed call leaves the
  // previous choice in force.
  ReleaseReceiveFolder(pc);
  pc.ReceiveDir = fd + 1;
  return kOk;
}
