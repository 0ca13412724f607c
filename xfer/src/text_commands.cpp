// xfer text-send and xfer capture, through the plain-text engine.
#include <cstdio>

#include "options.h"

namespace xfer {

int RunTextSend(const TextSendOptions &o) {
  (void)o;
  std::fprintf(stderr, "xfer: text-send is not available yet\n");
  return kExitUsage;
}

int RunCapture(const CaptureOptions &o) {
  (void)o;
  std::fprintf(stderr, "xfer: capture is not available yet\n");
  return kExitUsage;
}

}  // namespace xfer
