// Shared set-up for the tests of the library's own pieces: a fresh state
// (settings at their load values, debug level 0, nothing acquired) before
// each test, and helpers to read a port's log.
#ifndef XFER_TESTS_BLKXFER_LIBRARY_FIXTURE_H
#define XFER_TESTS_BLKXFER_LIBRARY_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blkxfer.h"
#include "message_log.h"
#include "port_control.h"

namespace library_test {

// Every line waiting in port's log, oldest first; the log is empty after.
inline std::vector<std::string> DrainLog(int16_t port) {
  std::vector<std::string> lines;
  char buffer[128];
  while (BLKGETMESSAGE(port, buffer, sizeof buffer) == 1) lines.emplace_back(buffer);
  return lines;
}

// One line as the log's formatter writes it.
template <typename... A>
std::string Format(const char *format, A... args) {
  char line[blk::kLogLineSize];
  blk::FormatLine(line, format, {blk::LogArg(args)...});
  return line;
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLibrary(); }
  void TearDown() override { ResetLibrary(); }

  static void ResetLibrary() {
    BLKRELEASE();
    blk::g_settings = blk::Settings{};
    BLKDEBUG(0);
    blk::FailBlockCreation(0);
  }
};

}  // namespace library_test

#endif
