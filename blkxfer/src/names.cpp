// Small text routines for file names and name lists.
#include "names.h"

#include <cstdint>

namespace blk {

int16_t CopyName(char *destination, const char *source, int32_t n) {
  int32_t copied = 0;
  while (copied < n && copied < INT16_MAX && source[copied] != '\0') {
    destination[copied] = source[copied];
    ++copied;
  }
  destination[copied] = '\0';
  return static_cast<int16_t>(copied);
}

const char *FindChar(const char *text, char c) {
  for (const char *p = text;; ++p) {
    if (*p == c) return p;
    if (*p == '\0') return nullptr;
  }
}

}  // namespace blk
