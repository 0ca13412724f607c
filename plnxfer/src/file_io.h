// Files in the engine's own handle numbering: an open file is always 1 or
// more (the descriptor plus one), so a descriptor the system gives as 0 never
// reads as "no file"; 0 and below mean none.
#ifndef PLNXFER_FILE_IO_H
#define PLNXFER_FILE_IO_H

#include <cstdint>

namespace pln {

// Opens an existing regular file for reading. Writers are kept out as far
// as the system allows: a shared advisory lock is taken, and a file that
// another process holds locked for writing is refused. Answers a handle
// >= 1, or -1.
int16_t FileOpenRead(const char *path);

// Creates a file for writing, truncating one of the same name. Answers a
// handle >= 1, or -1.
int16_t FileCreate(const char *path);

// Reads up to count bytes at the current position: the bytes read (0 at
// the end of the file), or -1.
int32_t FileRead(int16_t handle, uint8_t *buffer, int32_t count);

// Writes all count bytes at the current position: count, or -1.
int32_t FileWrite(int16_t handle, const uint8_t *buffer, int32_t count);

// Closes the file. Handles 0 and below are ignored.
void FileClose(int16_t handle);

}  // namespace pln

#endif
