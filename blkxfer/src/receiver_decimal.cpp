// ParseDecimal: the size text of a header block.
#include "block_format.h"

namespace blk {

int32_t ParseDecimal(const char *text) {
  uint32_t result = 0;  // folded modulo 2^32, as a 32-bit count wraps
  for (; *text >= '0' && *text <= '9'; ++text) {
    result = result * 10u + static_cast<uint32_t>(*text - '0');
  }
  return static_cast<int32_t>(result);
}

}  // namespace blk
