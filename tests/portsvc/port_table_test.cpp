// The operations on a port: port checks, counts, order, clearing, and the
// answers of a line that has gone away.
#include <gtest/gtest.h>
#include <portsvc.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sim_cable.h"

namespace {

// Checks the public port operations against the port table that the whole process shares, mostly
// over simulated cables that join two ports. Wrapping each call as a name and a function of the
// port lets one loop demand the same answer from many operations, and the name lets a loop skip
// those that would end the line under test. Bytes written at one port of a cable are counted and
// read at the other, and where a rate limits them the test moves the cable's time on itself or
// measures real time. Tests that open ports directly must close them again, since later tests
// expect those numbers to be free.
struct Operation {
  const char *name;
  std::function<int16_t(int16_t)> call;
};

// Serves as source and target alike, so its contents mean nothing to the checks. The largest count
// used with it is 50, which its 64 bytes hold.
uint8_t scratch[64];

// Every operation that takes a port, called with harmless arguments.
const std::vector<Operation> &operations() {
  // Built at the first call and kept for the whole run, so the returned reference stays valid.
  // Each entry must answer PORT_ERR_NOT_OPEN on a closed port, which rules out PortErrorText: that
  // answers 0 there when no text is kept.
  static const std::vector<Operation> ops = {
      {"PortGetByte", [](int16_t p) { return PortGetByte(p); }},
      {"PortReadBlock", [](int16_t p) { return PortReadBlock(p, scratch, 4); }},
      {"PortPutByte", [](int16_t p) { return PortPutByte(p, 'x'); }},
      {"PortWriteBlock", [](int16_t p) { return PortWriteBlock(p, scratch, 4); }},
      {"PortRxClear", [](int16_t p) { return PortRxClear(p); }},
      {"PortRxCount", [](int16_t p) { return PortRxCount(p); }},
      {"PortTxCount", [](int16_t p) { return PortTxCount(p); }},
      {"PortTxClear", [](int16_t p) { return PortTxClear(p); }},
      {"PortSendReady", [](int16_t p) { return PortSendReady(p); }},
      {"PortSetHardwareFlow", [](int16_t p) { return PortSetHardwareFlow(p, 1); }},
      {"PortSimSetReady", [](int16_t p) { return PortSimSetReady(p, 1); }},
      {"PortSimCut", [](int16_t p) { return PortSimCut(p); }},
      {"PortSimSetFaults", [](int16_t p) { return PortSimSetFaults(p, ""); }},
      {"PortSimGetStats",
       [](int16_t p) {
         PortSimStats s{};
         return PortSimGetStats(p, &s);
       }},
      {"PortClose", [](int16_t p) { return PortClose(p); }},
  };
  return ops;
}

TEST(PortChecks, PortsOutsideTheTableAreBadAndServedClosedPortsAreNotOpen) {
  for (const Operation &op : operations()) {
    // -1 and 32 lie just outside the ports 0 to 31, and the two extremes would expose a check that
    // overflows.
    for (int16_t port :
         {int16_t(-1), int16_t(32), int16_t(100), int16_t(INT16_MIN), int16_t(INT16_MAX)}) {
      EXPECT_EQ(op.call(port), PORT_ERR_BAD_PORT) << op.name << " port " << port;
    }
    for (int16_t port : {int16_t(0), int16_t(7), int16_t(31)}) {
      EXPECT_EQ(op.call(port), PORT_ERR_NOT_OPEN) << op.name << " port " << port;
    }
  }
  EXPECT_EQ(PortOpen(-1, "sim://x", 0), PORT_ERR_BAD_PORT);
  EXPECT_EQ(PortOpen(32, "sim://x", 0), PORT_ERR_BAD_PORT);
  char text[8];
  EXPECT_EQ(PortErrorText(32, text, sizeof text), PORT_ERR_BAD_PORT);
}

TEST(PortChecks, LineGoneAnswersHardwareOnlyOnceReceivedBytesAreTaken) {
  SimCablePair cable(0, 1, "", "", 0);
  ASSERT_TRUE(cable.ok());
  ASSERT_EQ(PortWriteBlock(1, reinterpret_cast<const uint8_t *>("ab"), 2), 2);
  ASSERT_EQ(PortRxCount(0), 2);
  ASSERT_EQ(PortClose(1), 0);

  // The last bytes the far end sent before it went are still handed out.
  EXPECT_EQ(PortRxCount(0), 2);
  // One byte is taken by each of the two reading calls, so both must hand out what was received
  // before they report the failure.
  EXPECT_EQ(PortGetByte(0), 'a');
  uint8_t b = 0;
  EXPECT_EQ(PortReadBlock(0, &b, 1), 1);
  EXPECT_EQ(b, 'b');
  for (const Operation &op : operations()) {
    // rfind with position 0 tests whether the name starts with "PortSim". PortClose is skipped
    // because it would close the port in the middle of the loop.
    if (std::string(op.name) == "PortClose" || std::string(op.name).rfind("PortSim", 0) == 0)
      continue;
    EXPECT_EQ(op.call(0), PORT_ERR_HARDWARE) << op.name;
  }
  // A gone line still closes with success, and only then does the answer change from
  // PORT_ERR_HARDWARE to PORT_ERR_NOT_OPEN.
  EXPECT_EQ(PortClose(0), 0);
  EXPECT_EQ(PortGetByte(0), PORT_ERR_NOT_OPEN);
}

TEST(PortChecks, WritesToAGoneLineAnswerHardwareAndQueueNothing) {
  SimCablePair cable(0, 1, "", "", 0);
  ASSERT_TRUE(cable.ok());
  // Cutting at port 0 must be felt at both ends: port 1 refuses writes, and port 0, which has
  // received nothing, fails at once.
  ASSERT_EQ(PortSimCut(0), 0);
  EXPECT_EQ(PortPutByte(1, 'x'), PORT_ERR_HARDWARE);
  EXPECT_EQ(PortWriteBlock(1, scratch, 3), PORT_ERR_HARDWARE);
  EXPECT_EQ(PortTxCount(1), PORT_ERR_HARDWARE);
  EXPECT_EQ(PortRxCount(0), PORT_ERR_HARDWARE);
}

struct OpenCase {
  const char *device;
  int32_t baud;
  int16_t expected;
};

// A device text that cannot be parsed is refused, and PortErrorText says
// what is wrong with it.
TEST(PortOpen, RefusesDeviceTextsItCannotParse) {
  // Several rows sit beside a form that AcceptsEveryOption passes: rxq=64 is taken but 15 and
  // 65537 are not, insert:65 but not insert:256, flip:0x80 but not flip:0, and drop only without
  // an argument.
  const struct {
    const char *device;
    int32_t baud;
    int16_t expected;
    const char *says;  // part of PortErrorText
  } cases[] = {
      {nullptr, 0, PORT_ERR_DEVICE, ""},
      {"", 0, PORT_ERR_DEVICE, "not a device"},
      {"COM1", 0, PORT_ERR_DEVICE, "\"COM1\": not a device"},
      {"sim://", 0, PORT_ERR_DEVICE, "sim://NAME"},
      {"sim://?latency=1", 0, PORT_ERR_DEVICE, "sim://NAME"},
      {"sim://a?nosuch=1", 0, PORT_ERR_DEVICE, "unknown option 'nosuch'"},
      {"sim://a?latency", 0, PORT_ERR_DEVICE, "'latency': an option is KEY=VALUE"},
      {"sim://a?latency=x", 0, PORT_ERR_DEVICE, "'latency=x': not a value latency takes"},
      {"sim://a?latency=-1", 0, PORT_ERR_DEVICE, "latency=-1"},
      {"sim://a?flip=1.5", 0, PORT_ERR_DEVICE, "'flip=1.5': not a value flip takes"},
      {"sim://a?flip=nan", 0, PORT_ERR_DEVICE, "flip=nan"},
      {"sim://a?drop=0.1x", 0, PORT_ERR_DEVICE, "drop=0.1x"},
      {"sim://a?rxq=15", 0, PORT_ERR_DEVICE, "rxq=15"},
      {"sim://a?rxq=65537", 0, PORT_ERR_DEVICE, "rxq=65537"},
      {"sim://a?burstlen=0", 0, PORT_ERR_DEVICE, "burstlen=0"},
      {"sim://a?at=3", 0, PORT_ERR_DEVICE, "'at=3': not a value at takes"},
      {"sim://a?at=3:zap", 0, PORT_ERR_DEVICE, "at=3:zap"},
      {"sim://a?at=3:drop:1", 0, PORT_ERR_DEVICE, "at=3:drop:1"},
      {"sim://a?at=3:insert:256", 0, PORT_ERR_DEVICE, "at=3:insert:256"},
      {"sim://a?at=3:flip:0", 0, PORT_ERR_DEVICE, "at=3:flip:0"},
      {"sim://a", -1, PORT_ERR_BAUD, ""},
  };
  for (const auto &c : cases) {
    const char *shown = c.device ? c.device : "(null)";
    EXPECT_EQ(PortOpen(3, c.device, c.baud), c.expected) << shown;
    // A refused open must leave port 3 closed. The next row depends on it, as it opens the same
    // port without a close in between.
    EXPECT_EQ(PortRxCount(3), PORT_ERR_NOT_OPEN) << shown;
    // Zeroed first, so the buffer is a valid string even if the call writes nothing. The reason
    // must also outlast the PortRxCount call made since the open failed.
    char text[256] = {0};
    PortErrorText(3, text, sizeof text);
    EXPECT_NE(std::string(text).find(c.says), std::string::npos) << shown << ": " << text;
  }
}

TEST(PortOpen, AcceptsEveryOption) {
  // The literals join into one device text. It also covers a hexadecimal seed, a rate with an
  // exponent, the at option given several times and a trailing "&".
  ASSERT_EQ(
      PortOpen(3,
               "sim://opts?latency=3&seed=0x2a&flip=1e-5&drop=0&dup=0.001&insert=0&burst=0&"
               "burstlen=4&cut=100000&at=1:flip:0x80&at=2:insert:65&at=3:drop&at=4:dup&at=9:cut&"
               "rxq=64&",
               9600),
      0);
  EXPECT_EQ(PortClose(3), 0);
}

TEST(PortOpen, APortOrACableEndOpensOnce) {
  ASSERT_EQ(PortOpen(0, "sim://once", 0), 0);
  // The name differs here, so it is the port that is taken. Two lines further on it is the name,
  // whose two ends are both in use.
  EXPECT_EQ(PortOpen(0, "sim://other", 0), PORT_ERR_ALREADY_OPEN);
  ASSERT_EQ(PortOpen(1, "sim://once", 0), 0);
  EXPECT_EQ(PortOpen(2, "sim://once", 0), PORT_ERR_ALREADY_OPEN);
  EXPECT_EQ(PortRxCount(2), PORT_ERR_NOT_OPEN);
  EXPECT_EQ(PortClose(0), 0);
  // One end still open: the name is still taken.
  EXPECT_EQ(PortOpen(2, "sim://once", 0), PORT_ERR_ALREADY_OPEN);
  EXPECT_EQ(PortClose(1), 0);
  // Both ends closed: the name makes a fresh cable.
  ASSERT_EQ(PortOpen(2, "sim://once", 0), 0);
  ASSERT_EQ(PortOpen(0, "sim://once", 0), 0);
  // A byte that crosses from port 2 to port 0 shows that the two opens share one cable, not merely
  // that both succeeded.
  EXPECT_EQ(PortPutByte(2, 'k'), 'k');
  EXPECT_EQ(PortGetByte(0), 'k');
  EXPECT_EQ(PortClose(2), 0);
  EXPECT_EQ(PortClose(0), 0);
}

TEST(PortQueues, BytesArriveInOrderAndCountsFollowThem) {
  SimCablePair cable(4, 5, "", "", 0);
  ASSERT_TRUE(cable.ok());
  std::vector<uint8_t> sent(300);
  // The values run modulo 256, so i = 37 gives 259, stored as 3. As 7 is odd, no value repeats
  // within 256 bytes, and a lost or swapped byte shows up in the comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(PortWriteBlock(4, sent.data(), 300), 300);
  EXPECT_EQ(PortPutByte(4, 0x1A5), 0xA5);  // only the low 8 bits count
  // The answer is the byte as an unsigned value, 255 here, so a byte that was sent cannot be
  // mistaken for a negative error code.
  EXPECT_EQ(PortPutByte(4, -1), 0xFF);
  EXPECT_EQ(PortTxCount(4), 0);  // no rate limit: all on the wire
  EXPECT_EQ(PortRxCount(5), 302);

  std::vector<uint8_t> got(302);
  EXPECT_EQ(PortGetByte(5), sent[0]);
  // PortGetByte has already taken sent[0], so got[0] matches sent[1]. Of the 302 bytes, 1 and 99
  // are gone, which leaves 202 for the next read; they fill got[99] to got[300], ending with the
  // two single bytes.
  EXPECT_EQ(PortReadBlock(5, got.data(), 99), 99);
  EXPECT_EQ(PortRxCount(5), 202);
  EXPECT_EQ(PortReadBlock(5, got.data() + 99, 1000), 202);  // fewer than asked: what is there
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 299),
            std::vector<uint8_t>(sent.begin() + 1, sent.end()));
  EXPECT_EQ(got[299], 0xA5);
  EXPECT_EQ(got[300], 0xFF);
  EXPECT_EQ(PortRxCount(5), 0);
  // An empty queue needs an answer of its own here, because 0 is a valid byte. PortReadBlock
  // answers a count, so there 0 is enough.
  EXPECT_EQ(PortGetByte(5), PORT_NO_DATA);
  EXPECT_EQ(PortReadBlock(5, got.data(), 10), 0);
  EXPECT_EQ(PortReadBlock(5, got.data(), 0), 0);
  EXPECT_EQ(PortReadBlock(5, nullptr, 0), 0);
}

TEST(PortQueues, NoOperationWaitsForTheLine) {
  // Real clock, a slow line with a long latency and a large backlog: every
  // operation still answers at once, and closing does not wait for the
  // cable to deliver.
  ASSERT_EQ(PortOpen(6, "sim://nowait?latency=100000", 300), 0);
  ASSERT_EQ(PortOpen(7, "sim://nowait", 300), 0);
  std::vector<uint8_t> big(40000, 0x55);
  const auto start = std::chrono::steady_clock::now();
  // Two calls are needed, because the count is an int16_t and 40000 does not fit in one.
  ASSERT_EQ(PortWriteBlock(6, big.data(), 20000), 20000);
  ASSERT_EQ(PortWriteBlock(6, big.data(), 20000), 20000);
  EXPECT_EQ(PortTxCount(6), INT16_MAX);  // 39999 waiting: the count saturates
  for (int i = 0; i < 100; ++i) {
    for (const Operation &op : operations()) {
      // Closing or cutting would end port 7 during the first round, and the later rounds would
      // then test only failures.
      if (std::string(op.name) != "PortClose" && std::string(op.name) != "PortSimCut") op.call(7);
    }
    EXPECT_EQ(PortGetByte(7), PORT_NO_DATA);
  }
  EXPECT_EQ(PortClose(6), 0);
  EXPECT_EQ(PortClose(7), 0);
  // The time covers both writes, all 100 rounds and both closes. At 300 bits per second the
  // backlog could not be sent in 2 seconds, so any call that waited for it would break the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A simulated cable whose far end never reads holds a bounded wire and a
// bounded queue: the write beyond is refused, and what was accepted all
// arrives once the far end reads.
TEST(PortQueues, ACableNobodyReadsFillsUpAndLosesNothing) {
  SimCablePair cable(4, 5, "", "", 0);
  ASSERT_TRUE(cable.ok());
  std::vector<uint8_t> chunk(32000);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 13 + i / 251);
  size_t accepted = 0;
  int16_t r = 0;
  while (accepted < 4 * PORTSVC_TX_QUEUE_MAX && (r = PortWriteBlock(4, chunk.data(), 32000)) > 0)
    accepted += 32000;
  EXPECT_EQ(r, PORT_ERR_MEMORY);
  EXPECT_GE(accepted + 32000, 2 * PORTSVC_TX_QUEUE_MAX);
  EXPECT_LE(accepted, 2 * PORTSVC_TX_QUEUE_MAX);
  EXPECT_EQ(PortSendReady(4), 0);
  std::vector<uint8_t> got(32000);
  size_t read = 0;
  for (int rounds = 0; rounds < 1000 && read < accepted; ++rounds) {
    const int16_t n = PortReadBlock(5, got.data(), 32000);
    ASSERT_GE(n, 0);
    for (int16_t i = 0; i < n; ++i, ++read)
      ASSERT_EQ(got[static_cast<size_t>(i)], chunk[read % 32000]);
    PortTxCount(4);  // the sending end moves what now fits
  }
  EXPECT_EQ(read, accepted);
  EXPECT_EQ(PortSendReady(4), 1);
}

TEST(PortQueues, BadBufferArgumentsAnswerRange) {
  SimCablePair cable(4, 5, "", "", 0);
  ASSERT_TRUE(cable.ok());
  EXPECT_EQ(PortReadBlock(5, nullptr, 1), PORT_ERR_RANGE);
  EXPECT_EQ(PortReadBlock(5, scratch, -1), PORT_ERR_RANGE);
  EXPECT_EQ(PortWriteBlock(4, nullptr, 1), PORT_ERR_RANGE);
  EXPECT_EQ(PortWriteBlock(4, scratch, -5), PORT_ERR_RANGE);
  // A null buffer is accepted as long as the count is 0; the same pointer with a count of 1 is
  // refused above.
  EXPECT_EQ(PortWriteBlock(4, nullptr, 0), 0);
  EXPECT_EQ(PortRxCount(5), 0);
}

TEST(PortQueues, ClearingDiscardsOnlyItsOwnQueue) {
  SimCablePair cable(0, 1, "", "", 9600);
  ASSERT_TRUE(cable.ok());
  ASSERT_EQ(PortWriteBlock(1, scratch, 10), 10);
  ASSERT_EQ(PortWriteBlock(0, scratch, 50), 50);
  cable.advance(20);
  EXPECT_EQ(PortRxCount(0), 10);
  // The exact number is left open and only bounded, then reused below. If 31 bytes were waiting,
  // 19 had left the queue, and exactly 19 must arrive at port 1.
  const int16_t waiting = PortTxCount(0);
  EXPECT_GT(waiting, 0);
  EXPECT_LT(waiting, 50);

  EXPECT_EQ(PortRxClear(0), 0);
  EXPECT_EQ(PortRxCount(0), 0);
  EXPECT_EQ(PortTxCount(0), waiting);  // receive clearing left the transmit queue alone
  EXPECT_EQ(PortTxClear(0), 0);
  EXPECT_EQ(PortTxCount(0), 0);
  // At the pace seen above, at least 10 bytes in 20, this is long enough for all the rest to
  // arrive, so bytes that survived the clear would show up in the next count.
  cable.advance(100);
  // What was on the wire before the clear still arrives; nothing after it.
  EXPECT_EQ(PortRxCount(1), 50 - waiting);
}

TEST(PortQueues, ReadinessFollowsTheSimulatedLine) {
  SimCablePair cable(0, 1);
  ASSERT_TRUE(cable.ok());
  EXPECT_EQ(PortSendReady(0), 1);
  EXPECT_EQ(PortSimSetReady(0, 0), 0);
  EXPECT_EQ(PortSendReady(0), 0);
  EXPECT_EQ(PortSendReady(1), 1);
  // Any value other than 0 should count as ready, so 5 must do the same as 1.
  EXPECT_EQ(PortSimSetReady(0, 5), 0);
  EXPECT_EQ(PortSendReady(0), 1);
  EXPECT_EQ(PortSetHardwareFlow(0, 1), PORT_ERR_RANGE);  // a cable has no RTS/CTS
}

TEST(PortErrorText, CopiesTheKeptTextBoundedBySize) {
  // Filled beforehand to show that the call ends the text even when there is nothing to copy. The
  // test relies on port 9 having no kept text; that the port is not open is no error here.
  char text[16] = "junk";
  EXPECT_EQ(PortErrorText(9, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(PortErrorText(9, nullptr, 4), PORT_ERR_RANGE);
  // A size of 0 leaves no room even for the terminating zero, so it is refused like a null buffer.
  EXPECT_EQ(PortErrorText(9, text, 0), PORT_ERR_RANGE);
}

}  // namespace
