// What may be sent: the one check of the files that `send` and `demo` hand
// to the block engine.
#ifndef XFER_SEND_FILES_H
#define XFER_SEND_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace xfer {

// The name a batch header announces for path: what follows its last '/',
// ':' or backslash.
std::string AnnouncedName(const std::string &path);

// Checks files before anything is sent: each must be a regular file we can
// read, under 2 GiB (a header block gives the size as a signed 32-bit
// count), and the names must fit the engine's list of 1023 characters. In a
// batch a name must also have something to announce, fit whole beside the
// file's size in the 128-byte header block, hold no comma (the list's
// separator), and announce a name no other file of the batch does.
// Answers the sizes in order, or sets error ("NAME: why", the name escaped)
// and answers nothing.
bool CheckSendFiles(const std::vector<std::string> &files, bool batch, std::vector<int64_t> &sizes,
                    std::string &error);

}  // namespace xfer

#endif
