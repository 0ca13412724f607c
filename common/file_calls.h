// The file calls of both engines: opening a file to send, creating a file
// to receive into, reading and writing whole counts, a file's length and
// the folders receives create their files in. Every system call that the
// two libraries make on files is made here and nowhere else, so a table of
// these operations is all that a test would need to replace to put faults
// under them. Works on descriptors; each engine keeps its own handle
// numbering on top. Compiled into each engine; holds no data.
#ifndef COMMON_FILE_CALLS_H
#define COMMON_FILE_CALLS_H

#include <cstdint>

namespace common {

// The folder descriptor that stands for the current folder.
constexpr int kCurrentFolder = -1;

// Opens an existing regular file to send it: read only, without waiting on
// a FIFO or a device, and locked against writers as far as the system
// allows. Both kinds of advisory lock are taken shared (a whole-file
// flock and a whole-file record lock), so a writer that holds either kind
// exclusively refuses the file, and a writer that asks for either kind
// later is refused while the file is sent. A file system without locks
// still lets the file be read. Answers a descriptor, or -1.
int OpenToSend(const char *path);

// Creates a file to receive into, or truncates one of that name, for
// writing; path is taken relative to folder (kCurrentFolder or a folder
// descriptor). The open never waits on a FIFO without a reader, and only a
// regular file is written: a FIFO, a device or a socket at the name is
// refused. noFollow: a symbolic link at the name is refused. Answers a
// descriptor, or -1.
int CreateToReceive(int folder, const char *path, bool noFollow);

// Opens dir as a folder to create files in: a descriptor, or -1 when it is
// no folder that can be opened.
int OpenFolder(const char *dir);

// Reads count bytes at the current position, going on after a short read
// until count bytes are in or the file ends. Answers the bytes read (fewer
// than count only at the end of the file), or -1 when a read fails, also
// after some bytes: they are no part of a complete read.
int32_t ReadFull(int fd, uint8_t *buffer, int32_t count);

// Writes all count bytes at the current position: count, or -1.
int32_t WriteAll(int fd, const uint8_t *buffer, int32_t count);

// The length of an open file, its position kept; -1 on failure.
int64_t FileLength(int fd);

// Closes a descriptor (a file or a folder); negative ones are ignored.
void CloseDescriptor(int fd);

}  // namespace common

#endif
