// The plain-text engine's file layer: the engines' shared file handles
// (common/file_handles.h) under the names this engine uses. Captures are
// created in the current folder, following a symbolic link at the name
// the host gave.
#ifndef PLNXFER_FILE_IO_H
#define PLNXFER_FILE_IO_H

#include <cstdint>

#include "file_calls.h"
#include "file_handles.h"

namespace pln {

// Opens an existing regular file to send it: a handle >= 1, or -1.
inline constexpr auto &FileOpenRead = common::HandleOpenToSend;
// Reads count bytes, continuing after short reads: the bytes read (fewer
// only at the end of the file, 0 there), or -1.
inline constexpr auto &FileRead = common::HandleRead;
// Writes all count bytes: count, or -1.
inline constexpr auto &FileWrite = common::HandleWrite;
// Closes the file. Handles that are no open file are ignored.
inline constexpr auto &FileClose = common::HandleClose;

// Creates a file for writing, truncating one of the same name: a handle
// >= 1, or -1.
inline int16_t FileCreate(const char *path) {
  return common::HandleCreateToReceive(common::kCurrentFolder, path, false);
}

// The open file's length in bytes, or -1.
inline constexpr auto &FileLength = common::HandleLength;

}  // namespace pln

#endif
