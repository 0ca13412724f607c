// The plain-text engine's file layer: handle = descriptor + 1.
#include "file_io.h"

#include "file_calls.h"

namespace pln {
namespace {

// Descriptor 0 becomes handle 1, and 32766 becomes 32767, the largest an int16_t holds. From 32767
// on the descriptor is closed here, since the caller gets only -1 and could not close it.
int16_t HandleOf(int fd) {
  if (fd < 0) return -1;
  if (fd >= INT16_MAX) {  // no handle number left for it
    common::CloseDescriptor(fd);
    return -1;
  }
  return static_cast<int16_t>(fd + 1);
}

// Undoes HandleOf: handle 1 gives descriptor 0, while 0 and below give -1.
int DescriptorOf(int16_t handle) { return handle > 0 ? handle - 1 : -1; }

}  // namespace

int16_t FileOpenRead(const char *path) { return HandleOf(common::OpenToSend(path)); }

int16_t FileCreate(const char *path) {
  return HandleOf(common::CreateToReceive(common::kCurrentFolder, path, false));
}

int32_t FileRead(int16_t handle, uint8_t *buffer, int32_t count) {
  return common::ReadFull(DescriptorOf(handle), buffer, count);
}

int32_t FileWrite(int16_t handle, const uint8_t *buffer, int32_t count) {
  return common::WriteAll(DescriptorOf(handle), buffer, count);
}

int64_t FileLength(int16_t handle) { return common::FileLength(DescriptorOf(handle)); }

void FileClose(int16_t handle) { common::CloseDescriptor(DescriptorOf(handle)); }

}  // namespace pln
