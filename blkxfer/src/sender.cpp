// Placeholder until the sender lands.
#include "sender.h"

#include "blkxfer.h"

namespace blk {
void SenderStep(int16_t port) { (void)port; }
}  // namespace blk

extern "C" int16_t BLKSTARTTX(int16_t port, const char *fileName, int16_t oneK, int16_t batch) {
  (void)port; (void)fileName; (void)oneK; (void)batch;
  return -316;
}
