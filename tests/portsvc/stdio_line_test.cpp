// What the standard-streams line alone does, in a forked child whose
// standard input and output are pipes: a reader that went away is
// Hardware, not a signal, and only one port at a time takes the streams.
// What every line does is in line_backend_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "line_backend.h"
#include "lines_transport.h"
#include "portsvc.h"

using lines::Transport;
using lines::TransportLine;
using portsvc::LineError;

namespace {

TEST(StdioLineOnPipes, AReaderThatWentAwayIsHardwareNotASignal) {
  TransportLine t(Transport::kStdioPipes);
  ASSERT_TRUE(t.ok());
  // A child killed by SIGPIPE ends with 128 + 13 and fails the test.
  auto body = [&]() -> std::string {
    ::signal(SIGPIPE, SIG_DFL);
    int16_t code = 1;
    LineError error;
    auto line = portsvc::openStdio(code, error);
    LINE_CHECK(line && code == 0);
    t.closeFarRead();
    uint8_t b = 0;
    LINE_CHECK(line->writeSome(&b, 1, error) == PORT_ERR_HARDWARE);
    LINE_CHECK(line->writeSome(&b, 1, error) == PORT_ERR_HARDWARE);
    line->close();
    return "";
  };
  EXPECT_EQ(t.run(body), "");
}

TEST(StdioLineOnPipes, OnlyOnePortAtATime) {
  TransportLine t(Transport::kStdioPipes);
  ASSERT_TRUE(t.ok());
  auto body = [&]() -> std::string {
    int16_t code = 1;
    LineError error;
    auto first = portsvc::openStdio(code, error);
    LINE_CHECK(first && code == 0);
    auto second = portsvc::openStdio(code, error);
    LINE_CHECK(!second && code == PORT_ERR_ALREADY_OPEN && !error.text.empty());
    first->close();
    auto third = portsvc::openStdio(code, error);
    LINE_CHECK(third && code == 0);
    third->close();
    return "";
  };
  EXPECT_EQ(t.run(body), "");
}

}  // namespace
