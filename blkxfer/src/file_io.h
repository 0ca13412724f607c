// Files, in the library's own handle numbering: a handle is always 1 or
// more, so a descriptor the system gives as 0 never reads as "no file".
#ifndef BLKXFER_FILE_IO_H
#define BLKXFER_FILE_IO_H

#include <cstdint>

namespace blk {

// Opens an existing regular file for reading, denying writes by others as
// far as the system allows. Answers a handle >= 1, or -1.
int16_t FileOpenRead(const char *path);

// Creates (or truncates) a file for writing. dirFd is the folder relative
// names are taken from (-1: the current folder). A symbolic link at the name
// is followed only for a name the host gave in the current folder: never in
// a folder the host chose, never for a name that came from the peer
// (fromPeer). Answers a handle >= 1 or -1.
int16_t FileCreate(int dirFd, const char *path, bool fromPeer = false);

// Reads up to count bytes at the current position: bytes read, or -1.
int32_t FileRead(int16_t handle, uint8_t *buffer, int32_t count);

// Writes count bytes at the current position: bytes written, or -1.
int32_t FileWrite(int16_t handle, const uint8_t *buffer, int32_t count);

// The length of an open file, the position kept; -1 on failure.
int64_t FileLength(int16_t handle);

// Closes the file. Handles 0 and below are ignored.
void FileClose(int16_t handle);

}  // namespace blk

#endif
