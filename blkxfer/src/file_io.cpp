// The block engine's file layer: handle h is slot h - 1 of a small table of
// descriptors, so an open file is never 0 even when the system hands out
// descriptor 0 (a host that closed its standard input).
#include "file_io.h"

#include "file_calls.h"

namespace blk {

namespace {

constexpr int kMaxFiles = 64;  // far more than 20 ports can hold at once

struct FileTable {
  int fd[kMaxFiles];
  FileTable() {
    for (int &d : fd) d = -1;
  }
};
FileTable g_files;

int16_t Adopt(int fd) {
  if (fd < 0) return -1;
  for (int slot = 0; slot < kMaxFiles; ++slot) {
    if (g_files.fd[slot] < 0) {
      g_files.fd[slot] = fd;
      return static_cast<int16_t>(slot + 1);
    }
  }
  common::CloseDescriptor(fd);
  return -1;
}

bool HasRoom() {
  for (int d : g_files.fd) {
    if (d < 0) return true;
  }
  return false;
}

int Descriptor(int16_t handle) {
  if (handle < 1 || handle > kMaxFiles) return -1;
  return g_files.fd[handle - 1];
}

}  // namespace

int16_t FileOpenRead(const char *path) {
  if (!HasRoom()) return -1;
  return Adopt(common::OpenToSend(path));
}

int16_t FileCreate(int folder, const char *path, bool fromPeer) {
  if (!HasRoom()) return -1;
  // In a folder the host chose, or under a name the peer chose, a symbolic
  // link at the name is never followed.
  const bool noFollow = folder != common::kCurrentFolder || fromPeer;
  return Adopt(common::CreateToReceive(folder, path, noFollow));
}

int32_t FileRead(int16_t handle, uint8_t *buffer, int32_t count) {
  return common::ReadFull(Descriptor(handle), buffer, count);
}

int32_t FileWrite(int16_t handle, const uint8_t *buffer, int32_t count) {
  return common::WriteAll(Descriptor(handle), buffer, count);
}

int64_t FileLength(int16_t handle) { return common::FileLength(Descriptor(handle)); }

bool FileInfoOf(int16_t handle, int64_t &mtime, uint32_t &mode) {
  return common::FileTimeAndMode(Descriptor(handle), mtime, mode);
}

void FileApplyInfo(int16_t handle, int64_t mtime, uint32_t mode) {
  common::ApplyTimeAndMode(Descriptor(handle), mtime, mode);
}

void FileClose(int16_t handle) {
  const int fd = Descriptor(handle);
  if (fd < 0) return;
  g_files.fd[handle - 1] = -1;
  common::CloseDescriptor(fd);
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
