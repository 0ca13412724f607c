// Small text routines the sender and receiver share.
#ifndef BLKXFER_NAMES_H
#define BLKXFER_NAMES_H

#include <cstdint>

namespace blk {

// Copies source into destination until the NUL has been copied or n
// characters have; then writes a NUL. destination holds n + 1 bytes.
// Answers the characters copied, NUL not counted.
int16_t CopyName(char *destination, const char *source, int32_t n);

// Position of the first byte c in text, or nullptr. Searching for the NUL
// gives the text's end.
const char *FindChar(const char *text, char c);

}  // namespace blk

#endif
