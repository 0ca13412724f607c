// The file calls of both engines: opening a file to send, creating a file
// to receive into, reading and writing whole counts, a file's length and
// the folders receives create their files in. Every system call that the
// two libraries make on files goes through the table of FileOps below and
// nowhere else, so a test that puts its own table in place (a wrapper that
// fails chosen calls) puts faults under both engines. Works on descriptors;
// each engine keeps its own handle numbering on top. Compiled into each
// engine; nothing here leaves the shared libraries.
#ifndef COMMON_FILE_CALLS_H
#define COMMON_FILE_CALLS_H

#include <sys/types.h>

#include <cstdint>

struct stat;
struct timespec;

namespace common {

// The folder descriptor that stands for the current folder.
constexpr int kCurrentFolder = -1;

// The system's file operations under the calls below. Each answers as the
// system call it stands for: -1 with errno set on failure.
struct FileOps {
  // openat(folder, path, flags, mode) that never waits on a FIFO or a
  // device: the descriptor comes back in blocking mode. folder is a folder
  // descriptor or AT_FDCWD. O_CREAT in flags makes it a create, O_DIRECTORY
  // a folder's open.
  int (*open)(int folder, const char *path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void *buffer, size_t count);
  ssize_t (*write)(int fd, const void *buffer, size_t count);
  // Releases the descriptor whatever it answers.
  int (*close)(int fd);
  // Takes both kinds of advisory lock shared over the whole file (a flock
  // and a record lock held by the open file). -1 with EWOULDBLOCK, EAGAIN
  // or EACCES when a writer holds either kind; -1 with another errno when
  // the file system has no locks.
  int (*lockShared)(int fd);
  int (*stat)(int fd, struct stat *st);  // fstat
  off_t (*seek)(int fd, off_t offset, int whence);
  int (*setTimes)(int fd, const struct timespec times[2]);  // futimens
  int (*setMode)(int fd, mode_t mode);                      // fchmod
};

// The system's own operations.
const FileOps &SystemFileOps();

// Puts ops in place of the operations in use, for every later call of both
// engines; null puts the system's back. The table is not copied: it must
// stay valid until it is replaced. For tests.
void UseFileOps(const FileOps *ops);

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

// Writes all count bytes at the current position, going on after a short
// write: count, or -1 when a write fails or takes nothing.
int32_t WriteAll(int fd, const uint8_t *buffer, int32_t count);

// The length of an open file, its position kept; -1 on failure.
int64_t FileLength(int fd);

// The modification time (seconds since 1970) and the mode (type and
// permission bits, without set-user-ID, set-group-ID and sticky) of an open
// file. Answers false when they cannot be had.
bool FileTimeAndMode(int fd, int64_t &mtime, uint32_t &mode);

// Gives a received file the modification time mtime (when above 0) and
// the permission bits of mode (when any is set), masked by the process's
// umask; set-user-ID, set-group-ID and sticky are never set. When the umask
// cannot be learnt without changing it, the mode is left as created.
void ApplyTimeAndMode(int fd, int64_t mtime, uint32_t mode);

// Moves an open file's position to offset from its start. False on
// failure.
bool SeekTo(int fd, int64_t offset);

// Opens an existing regular file in folder for reading and writing,
// without following a symbolic link at its name and without waiting on a
// FIFO or a device (a partial file that a receive continues). Answers a
// descriptor, or -1 (also when the name is no regular file).
int OpenToContinue(int folder, const char *name);

// Renames from to to, both names in folder (a descriptor open on the file
// keeps writing to it under its new name). The one file call that is no
// part of FileOps: it changes no file's content. False on failure.
bool RenameInFolder(int folder, const char *from, const char *to);

// Closes a descriptor (a file or a folder); negative ones are ignored.
void CloseDescriptor(int fd);

}  // namespace common

#endif
