// The block engine's file layer: files in the library's own handle
// numbering (a handle is always 1 or more, so a descriptor the system gives
// as 0 never reads as "no file"), and the folder receives create their
// files in. The calls themselves are the engines' shared file calls
// (common/file_calls.h).
#ifndef BLKXFER_FILE_IO_H
#define BLKXFER_FILE_IO_H

#include <cstdint>

namespace blk {

// Opens an existing regular file to send it, denying writes by others as
// far as the system allows (common::OpenToSend). Answers a handle >= 1, or
// -1 (also when the handle table is full).
int16_t FileOpenRead(const char *path);

// Creates (or truncates) a file for writing. folder is the descriptor of
// the folder relative names are taken from (-1: the current folder). A
// symbolic link at the name is followed only for a name the host gave in
// the current folder: never in a folder the host chose, never for a name
// that came from the peer (fromPeer). Answers a handle >= 1 or -1; a full
// table refuses before anything is created or truncated.
int16_t FileCreate(int folder, const char *path, bool fromPeer = false);

// Reads count bytes at the current position, continuing after short reads:
// the bytes read (fewer only at the end of the file), or -1.
int32_t FileRead(int16_t handle, uint8_t *buffer, int32_t count);

// Writes count bytes at the current position: bytes written, or -1.
int32_t FileWrite(int16_t handle, const uint8_t *buffer, int32_t count);

// The length of an open file, the position kept; -1 on failure.
int64_t FileLength(int16_t handle);

// The modification time and mode of an open file (common::FileTimeAndMode).
bool FileInfoOf(int16_t handle, int64_t &mtime, uint32_t &mode);

// Gives a received file a modification time and permission bits
// (common::ApplyTimeAndMode: 0 leaves either as it is).
void FileApplyInfo(int16_t handle, int64_t mtime, uint32_t mode);

// Closes the file. Handles 0 and below are ignored.
void FileClose(int16_t handle);

// A receive folder as a control block keeps it: 0 for the current folder,
// else the folder's descriptor + 1, so that a zero-filled block means the
// current folder.
using ReceiveFolder = int32_t;

// Opens dir as a receive folder: the value to keep, or -1 when dir is no
// folder that can be opened.
ReceiveFolder FolderOpen(const char *dir);

// The folder descriptor FileCreate takes for a kept folder.
int FolderDescriptor(ReceiveFolder folder);

// Closes a kept folder and sets it back to the current folder.
void FolderClose(ReceiveFolder &folder);

}  // namespace blk

#endif
