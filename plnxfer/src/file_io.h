// The plain-text engine's file layer, in its own handle numbering: an open
// file is always 1 or more (the descriptor plus one), so a descriptor the
// system gives as 0 never reads as "no file"; 0 and below mean none. The
// calls themselves are the engines' shared file calls
// (common/file_calls.h).
#ifndef PLNXFER_FILE_IO_H
#define PLNXFER_FILE_IO_H

#include <cstdint>

namespace pln {

// Opens an existing regular file to send it, denying writes by others as
// far as the system allows (common::OpenToSend). Answers a handle >= 1, or
// -1.
int16_t FileOpenRead(const char *path);

// Creates a file for writing, truncating one of the same name. Answers a
// handle >= 1, or -1.
int16_t FileCreate(const char *path);

// Reads count bytes at the current position, continuing after short reads:
// the bytes read (fewer only at the end of the file, 0 there), or -1.
int32_t FileRead(int16_t handle, uint8_t *buffer, int32_t count);

// Writes all count bytes at the current position: count, or -1.
int32_t FileWrite(int16_t handle, const uint8_t *buffer, int32_t count);

// The open file's length in bytes, or -1.
int64_t FileLength(int16_t handle);

// Closes the file. Handles 0 and below are ignored.
void FileClose(int16_t handle);

}  // namespace pln

#endif
