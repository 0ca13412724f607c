// The block engine's file layer: the engines' shared file handles
// (common/file_handles.h) under the names this engine uses, and what is the
// block engine's own: when a symbolic link at a received name is followed,
// and the receive folder as a control block keeps it.
#ifndef BLKXFER_FILE_IO_H
#define BLKXFER_FILE_IO_H

#include <cstdint>

#include "file_handles.h"

namespace blk {

// Opens an existing regular file to send it: a handle >= 1, or -1.
inline constexpr auto &FileOpenRead = common::HandleOpenToSend;
// Reads count bytes, continuing after short reads: the bytes read (fewer
// only at the end of the file), or -1.
inline constexpr auto &FileRead = common::HandleRead;
// Writes count bytes: count, or -1.
inline constexpr auto &FileWrite = common::HandleWrite;
// The length of an open file, the position kept; -1 on failure.
inline constexpr auto &FileLength = common::HandleLength;
// The modification time and mode of an open file.
inline constexpr auto &FileInfoOf = common::HandleTimeAndMode;
// Gives a received file a modification time and permission bits (0 leaves
// either as it is).
inline constexpr auto &FileApplyInfo = common::HandleApplyTimeAndMode;
// Closes the file. Handles that are no open file are ignored.
inline constexpr auto &FileClose = common::HandleClose;

// Creates (or truncates) a file for writing. folder is the descriptor of
// the folder relative names are taken from (-1: the current folder). A
// symbolic link at the name is followed only for a name the host gave in
// the current folder: never in a folder the host chose, never for a name
// that came from the peer (fromPeer). Answers a handle >= 1 or -1; a full
// table refuses before anything is created or truncated.
int16_t FileCreate(int folder, const char *path, bool fromPeer = false);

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
