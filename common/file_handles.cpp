// The engines' file handles: handle h is slot h - 1 of a table of
// descriptors.
#include "file_handles.h"

#include "file_calls.h"

namespace common {
namespace {

struct HandleTable {
  int fd[kMaxOpenFiles];
  HandleTable() {
    for (int &d : fd) d = -1;
  }
};
HandleTable g_handles;

int16_t Adopt(int fd) {
  if (fd < 0) return -1;
  for (int slot = 0; slot < kMaxOpenFiles; ++slot) {
    if (g_handles.fd[slot] < 0) {
      g_handles.fd[slot] = fd;
      return static_cast<int16_t>(slot + 1);
    }
  }
  CloseDescriptor(fd);
  return -1;
}

bool HasRoom() {
  for (int d : g_handles.fd) {
    if (d < 0) return true;
  }
  return false;
}

}  // namespace

int HandleDescriptor(int16_t handle) {
  if (handle < 1 || handle > kMaxOpenFiles) return -1;
  return g_handles.fd[handle - 1];
}

int16_t HandleOpenToSend(const char *path) {
  if (!HasRoom()) return -1;
  return Adopt(OpenToSend(path));
}

int16_t HandleCreateToReceive(int folder, const char *path, bool noFollow) {
  if (!HasRoom()) return -1;
  return Adopt(CreateToReceive(folder, path, noFollow));
}

int32_t HandleRead(int16_t handle, uint8_t *buffer, int32_t count) {
  return ReadFull(HandleDescriptor(handle), buffer, count);
}

int32_t HandleWrite(int16_t handle, const uint8_t *buffer, int32_t count) {
  return WriteAll(HandleDescriptor(handle), buffer, count);
}

int64_t HandleLength(int16_t handle) { return FileLength(HandleDescriptor(handle)); }

bool HandleTimeAndMode(int16_t handle, int64_t &mtime, uint32_t &mode) {
  return FileTimeAndMode(HandleDescriptor(handle), mtime, mode);
}

void HandleApplyTimeAndMode(int16_t handle, int64_t mtime, uint32_t mode) {
  ApplyTimeAndMode(HandleDescriptor(handle), mtime, mode);
}

void HandleClose(int16_t handle) {
  const int fd = HandleDescriptor(handle);
  if (fd < 0) return;
  g_handles.fd[handle - 1] = -1;
  CloseDescriptor(fd);
}

}  // namespace common
