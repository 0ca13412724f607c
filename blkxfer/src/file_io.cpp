// The block engine's own file rules: symbolic links at received names, and
// the receive folder.
#include "file_io.h"

#include "file_calls.h"

namespace blk {

int16_t FileCreate(int folder, const char *path, bool fromPeer) {
  // In a folder the host chose, or under a name the peer chose, a symbolic
  // link at the name is never followed.
  const bool noFollow = folder != common::kCurrentFolder || fromPeer;
  return common::HandleCreateToReceive(folder, path, noFollow);
}

ReceiveFolder FolderOpen(const char *dir) {
  const int fd = common::OpenFolder(dir);
  return fd < 0 ? -1 : fd + 1;
}

int FolderDescriptor(ReceiveFolder folder) {
  return folder > 0 ? folder - 1 : common::kCurrentFolder;
}

void FolderClose(ReceiveFolder &folder) {
  if (folder > 0) common::CloseDescriptor(folder - 1);
  folder = 0;
}

}  // namespace blk
