// Fixture for the plain-text engine's tests: a fresh engine record, a
// temporary folder for the files, and helpers to drive the engine and to
// read what it queued or put on the line.
#ifndef XFER_TESTS_PLNXFER_PLAIN_FIXTURE_H
#define XFER_TESTS_PLNXFER_PLAIN_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <plnxfer.h>
#include <portsvc.h>

#include <string>
#include <vector>

#include "file_handles.h"
#include "test_files.h"
#include "text_control.h"

namespace plain_test {

using xfer_test::PatternBytes;
using xfer_test::ReadFileBytes;
using xfer_test::WriteFileBytes;

constexpr int16_t kEngine = 0;  // the port the engine is bound to
constexpr int16_t kPeer = 1;    // the other end of the simulated cable

// Every line the engine has queued, oldest first (the queue is emptied).
inline std::vector<std::string> DrainLines() {
  std::vector<std::string> lines;
  char buf[81];
  while (PLNGETMESSAGE(buf, sizeof buf) == 1) lines.emplace_back(buf);
  return lines;
}

// Every byte waiting at port (taken from its receive queue).
inline std::vector<uint8_t> TakeBytes(int16_t port) {
  std::vector<uint8_t> out;
  for (int16_t c; (c = PortGetByte(port)) >= 0;) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// Sends bytes from port in pieces that fit a 16-bit count.
inline void SendBytes(int16_t port, const std::vector<uint8_t> &bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min<size_t>(bytes.size() - at, 16384);
    ASSERT_EQ(PortWriteBlock(port, bytes.data() + at, static_cast<int16_t>(n)),
              static_cast<int16_t>(n));
    at += n;
  }
}
inline void SendText(int16_t port, const std::string &text) {
  SendBytes(port, std::vector<uint8_t>(text.begin(), text.end()));
}

// Where a test cuts the line in a transfer of size bytes: the first bytes,
// both sides of the 512-byte pieces, the end.
inline std::vector<size_t> CutPoints(size_t size) {
  std::vector<size_t> points;
  for (size_t k = 0; k <= 40; ++k) points.push_back(k);
  for (size_t k = 500; k <= 530; ++k) points.push_back(k);
  for (size_t k = 1020; k <= 1030; ++k) points.push_back(k);
  points.push_back(size - 1);
  return points;
}

// True when the descriptor behind an engine file handle is open.
inline bool DescriptorOpen(int16_t handle) {
  const int fd = common::HandleDescriptor(handle);
  return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

class PlainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pln::ResetTextControl();
    ASSERT_TRUE(dir_.Ok());
  }
  void TearDown() override { pln::ResetTextControl(); }

  std::string File(const std::string &name) const { return dir_.File(name); }

  // A file in the temporary folder with the given bytes; its path.
  std::string MakeFile(const std::string &name, const std::vector<uint8_t> &bytes) const {
    const std::string path = File(name);
    EXPECT_TRUE(WriteFileBytes(path, bytes));
    return path;
  }

  std::vector<uint8_t> FileBytes(const std::string &path) const {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(ReadFileBytes(path, &bytes)) << path;
    return bytes;
  }

  static pln::TextControl &Record() { return pln::g_text; }

  // One driver call; what it put on the line is taken at the peer.
  struct Step {
    int16_t from;  // state the call ran
    int16_t to;    // state after it
    int16_t answer;
    uint32_t tick;
    std::vector<uint8_t> out;  // what the engine sent to the peer in the call
  };
  Step Call() {
    Step s{};
    s.from = PLNGETPARAMETER(PLN_QUERY_STATE);
    s.tick = PortTickCount();
    s.answer = PLNDRIVER();
    s.to = PLNGETPARAMETER(PLN_QUERY_STATE);
    s.out = TakeBytes(kPeer);
    sent_.insert(sent_.end(), s.out.begin(), s.out.end());
    return s;
  }
  // Calls the driver until it answers 1 (at most maxCalls), moving the
  // simulated clock by advanceMs after each call. Answers the steps.
  std::vector<Step> Run(size_t maxCalls, uint32_t advanceMs = 1) {
    std::vector<Step> steps;
    while (steps.size() < maxCalls) {
      steps.push_back(Call());
      if (steps.back().answer != 0) break;
      PortClockAdvance(advanceMs);
    }
    return steps;
  }

  xfer_test::TempDir dir_;
  std::vector<uint8_t> sent_;  // everything the peer took from the line in Call
};

}  // namespace plain_test

#endif
