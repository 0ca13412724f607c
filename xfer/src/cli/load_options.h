// What `xfer load` is asked for, after parsing.
#ifndef XFER_LOAD_OPTIONS_H
#define XFER_LOAD_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"

namespace xfer {

struct LoadOptions {
  CommonOptions common;  // ports, console rate, report, quiet, verbose
  std::string file;
  std::string loader = "u-boot";
  std::string address;  // empty: the loader's own
  bool xmodem = false;
  int32_t loadBaud = 0;  // 0: the console's rate
  std::string prompt;    // empty: the loader's
  std::vector<std::string> then;
  bool verify = true;
  int timeoutS = 10;
};

int RunLoad(const LoadOptions &o);

}  // namespace xfer

#endif
