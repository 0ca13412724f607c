#include "sessions/log_drain.h"

#include "text_util.h"

namespace xfer {

void DrainLog(MessageCall next, int16_t port, const std::string &label, bool verbose,
              Progress &progress) {
  char line[128];
  while (next(port, line, static_cast<int16_t>(sizeof line)) == 1) {
    if (!verbose) continue;
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    progress.Message(label + ": " + Escape(s));
  }
}

}  // namespace xfer
