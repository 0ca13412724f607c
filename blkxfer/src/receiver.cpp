// Placeholder until the receiver lands.
#include "receiver.h"

#include "blkxfer.h"

namespace blk {
void ReceiverStep(int16_t port) { (void)port; }
}  // namespace blk

extern "C" int16_t BLKSTARTRX(int16_t port, const char *fileName, int16_t ncg, int16_t batch) {
  (void)port; (void)fileName; (void)ncg; (void)batch;
  return -316;
}
