// Open files in the engines' own handle numbering, over the shared file
// calls (file_calls.h). A handle is a slot of a small table, numbered from
// 1, so an open file is never 0 even when the system hands out descriptor 0
// (a host that closed its standard input); 0 and below mean "no file". A
// full table refuses an open before anything is opened, created or
// truncated. Compiled into each engine, so each shared library keeps a
// table of its own; nothing here leaves the libraries.
#ifndef COMMON_FILE_HANDLES_H
#define COMMON_FILE_HANDLES_H

#include <cstdint>

namespace common {

// Files open at once, over every port: far more than 20 ports can hold.
constexpr int kMaxOpenFiles = 64;

// Opens an existing regular file to send it (OpenToSend): a handle >= 1,
// or -1 (also when the table is full).
int16_t HandleOpenToSend(const char *path);

// Creates or truncates a file to receive into (CreateToReceive, with its
// folder and noFollow): a handle >= 1, or -1 (also when the table is full,
// and then nothing is created or truncated).
int16_t HandleCreateToReceive(int folder, const char *path, bool noFollow);

// ReadFull on the handle's file: the bytes read (fewer only at the end of
// the file, 0 there), or -1 (also for a handle that is no open file).
int32_t HandleRead(int16_t handle, uint8_t *buffer, int32_t count);

// WriteAll on the handle's file: count, or -1.
int32_t HandleWrite(int16_t handle, const uint8_t *buffer, int32_t count);

// The length of the handle's file, its position kept; -1 on failure.
int64_t HandleLength(int16_t handle);

// FileTimeAndMode of the handle's file.
bool HandleTimeAndMode(int16_t handle, int64_t &mtime, uint32_t &mode);

// ApplyTimeAndMode to the handle's file (0 leaves either as it is).
void HandleApplyTimeAndMode(int16_t handle, int64_t mtime, uint32_t mode);

// Closes the file and frees its handle. A handle that is no open file (0,
// negative, out of range, closed) is ignored.
void HandleClose(int16_t handle);

// The descriptor behind a handle, or -1 when it is no open file.
int HandleDescriptor(int16_t handle);

}  // namespace common

#endif
