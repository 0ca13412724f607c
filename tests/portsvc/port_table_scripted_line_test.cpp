// The core against a scripted line: partial reads and writes, a full
// receive queue, failing system calls and a line that goes away. The fake
// line is put straight into the port table.
#include <gtest/gtest.h>
#include <portsvc.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "installed_line.h"
#include "line_backend.h"
#include "port_table.h"

namespace {

struct FakeLine : portsvc::LineBackend {
  std::deque<uint8_t> incoming;  // what the line has ready for us
  std::vector<uint8_t> written;  // what the line took
  int32_t readChunk = 1 << 20;   // at most this many bytes per readSome
  int32_t writeChunk = 1 << 20;  // at most this many bytes per writeSome
  int32_t readFailure = 0;       // answer this (negative) instead of reading
  int32_t writeFailure = 0;
  int reads = 0, writes = 0;
  bool *closed = nullptr;

  int32_t readSome(uint8_t *buffer, int32_t max, portsvc::LineError &error) override {
    ++reads;
    if (readFailure < 0) {
      if (readFailure == PORT_ERR_SYSTEM) error = {5, "Input/output error (read)"};
      return readFailure;
    }
    int32_t n = 0;
    while (n < max && n < readChunk && !incoming.empty()) {
      buffer[n++] = incoming.front();
      incoming.pop_front();
    }
    return n;
  }
  int32_t writeSome(const uint8_t *buffer, int32_t count, portsvc::LineError &error) override {
    ++writes;
    EXPECT_GT(count, 0);  // the core never offers nothing
    if (writeFailure < 0) {
      if (writeFailure == PORT_ERR_SYSTEM) error = {28, "No space left on device (write)"};
      return writeFailure;
    }
    const int32_t n = std::min(count, writeChunk);
    written.insert(written.end(), buffer, buffer + n);
    return n;
  }
  bool sendReady() override { return true; }
  void close() override {
    if (closed) *closed = true;
  }
};

// Opens port on a fake line with the default receive queue.
FakeLine &openFake(int16_t port) { return xfer_test::InstallLine<FakeLine>(port); }

std::string errorText(int16_t port) {
  char text[128];
  PortErrorText(port, text, sizeof text);
  return text;
}

TEST(PortCore, PartialReadsAndWritesMoveEverythingInOrder) {
  FakeLine &line = openFake(8);
  line.readChunk = 1;
  line.writeChunk = 3;
  for (int i = 0; i < 20; ++i) line.incoming.push_back(static_cast<uint8_t>(i));
  // One call moves what it can within its bounded rounds; later calls the rest.
  std::vector<uint8_t> got;
  for (int call = 0; call < 10 && got.size() < 20; ++call) {
    for (int16_t b; (b = PortGetByte(8)) >= 0;) got.push_back(static_cast<uint8_t>(b));
  }
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], i);

  const std::vector<uint8_t> out = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(PortWriteBlock(8, out.data(), 8), 8);
  EXPECT_EQ(PortTxCount(8), 0);
  EXPECT_EQ(line.written, out);
  EXPECT_EQ(PortClose(8), 0);
}

TEST(PortCore, AFullReceiveQueueLeavesTheRestOnTheLine) {
  FakeLine &line = openFake(8);
  for (int i = 0; i < PORTSVC_RX_QUEUE_SIZE + 500; ++i)
    line.incoming.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(PortRxCount(8), PORTSVC_RX_QUEUE_SIZE);
  EXPECT_EQ(line.incoming.size(), 500u);
  std::vector<uint8_t> block(1000);
  EXPECT_EQ(PortReadBlock(8, block.data(), 1000), 1000);
  EXPECT_EQ(block[999], static_cast<uint8_t>(999));
  EXPECT_EQ(PortRxCount(8), PORTSVC_RX_QUEUE_SIZE - 500);
  EXPECT_TRUE(line.incoming.empty());
  EXPECT_EQ(PortClose(8), 0);
}

TEST(PortCore, AFailingSystemCallIsAnsweredAndKeptButReceivedBytesComeFirst) {
  FakeLine &line = openFake(9);
  line.incoming = {'x'};
  EXPECT_EQ(PortRxCount(9), 1);
  line.readFailure = PORT_ERR_SYSTEM;
  EXPECT_EQ(PortGetByte(9), 'x');
  EXPECT_EQ(PortGetByte(9), PORT_ERR_SYSTEM);
  EXPECT_EQ(PortRxCount(9), PORT_ERR_SYSTEM);
  EXPECT_EQ(errorText(9), "Input/output error (read)");
  // Not gone: once the line works again, so does the port.
  line.readFailure = 0;
  line.incoming = {'y'};
  EXPECT_EQ(PortGetByte(9), 'y');

  line.writeFailure = PORT_ERR_SYSTEM;
  EXPECT_EQ(PortPutByte(9, 'q'), 'q');  // queued; the line refused it
  EXPECT_EQ(PortTxCount(9), PORT_ERR_SYSTEM);
  EXPECT_EQ(PortPutByte(9, 'r'), PORT_ERR_SYSTEM);  // nothing more is queued on a failing line
  EXPECT_EQ(errorText(9), "No space left on device (write)");
  line.writeFailure = 0;
  EXPECT_EQ(PortTxCount(9), 0);
  EXPECT_EQ(line.written, (std::vector<uint8_t>{'q'}));
  EXPECT_EQ(PortClose(9), 0);
}

TEST(PortCore, ALineThatGoesAwayIsGoneForGood) {
  bool closed = false;
  FakeLine &line = openFake(10);
  line.closed = &closed;
  line.incoming = {'E', 'O'};
  line.writeFailure = PORT_ERR_HARDWARE;
  EXPECT_EQ(PortPutByte(10, 'a'), 'a');  // the line went while it was being sent
  EXPECT_EQ(PortRxCount(10), 2);         // what came before stays readable
  line.writeFailure = 0;
  line.incoming.push_back('!');  // the line is not asked again
  const int reads = line.reads;
  EXPECT_EQ(PortGetByte(10), 'E');
  EXPECT_EQ(PortGetByte(10), 'O');
  EXPECT_EQ(PortGetByte(10), PORT_ERR_HARDWARE);
  EXPECT_EQ(PortPutByte(10, 'b'), PORT_ERR_HARDWARE);
  EXPECT_EQ(PortSendReady(10), PORT_ERR_HARDWARE);
  EXPECT_EQ(line.reads, reads);
  EXPECT_TRUE(line.written.empty());
  EXPECT_EQ(PortClose(10), 0);
  EXPECT_TRUE(closed);
  EXPECT_EQ(PortGetByte(10), PORT_ERR_NOT_OPEN);
}

}  // namespace

TEST(PortCore, TheLineIsReadOnlyWhenTheQueueCannotAnswer) {
  FakeLine &line = openFake(11);
  line.incoming = {1, 2, 3, 4, 5};
  EXPECT_EQ(PortGetByte(11), 1);  // an empty queue: the line is read
  const int reads = line.reads;
  uint8_t two[2];
  EXPECT_EQ(PortGetByte(11), 2);
  EXPECT_EQ(PortReadBlock(11, two, 2), 2);
  EXPECT_EQ(PortPutByte(11, 'a'), 'a');
  EXPECT_EQ(PortSendReady(11), 1);
  EXPECT_EQ(PortTxCount(11), 0);
  EXPECT_EQ(line.reads, reads) << "the queue held what each call wanted";
  EXPECT_EQ(PortReadBlock(11, two, 2), 1);  // asks for more than the queue holds
  EXPECT_EQ(line.reads, reads + 1);
  EXPECT_EQ(PortClose(11), 0);
}

TEST(PortCore, HeldWritesGoOutInOneWriteInTheirOrder) {
  FakeLine &line = openFake(12);
  EXPECT_EQ(PortHoldWrites(12), 1);
  EXPECT_EQ(PortHoldWrites(12), 2);  // holds nest
  EXPECT_EQ(PortPutByte(12, 0x01), 0x01);
  const uint8_t data[] = {'d', 'a', 't', 'a'};
  EXPECT_EQ(PortWriteBlock(12, data, 4), 4);
  EXPECT_EQ(PortPutByte(12, 0x7F), 0x7F);
  EXPECT_EQ(PortTxCount(12), 6);  // held bytes are not on the line
  EXPECT_EQ(PortReleaseWrites(12), 1);
  EXPECT_EQ(line.writes, 0);
  EXPECT_EQ(PortReleaseWrites(12), 0);
  EXPECT_EQ(line.writes, 1);
  EXPECT_EQ(line.written, (std::vector<uint8_t>{0x01, 'd', 'a', 't', 'a', 0x7F}));
  EXPECT_EQ(PortReleaseWrites(12), PORT_ERR_RANGE);  // no hold left

  // PortWait writes held bytes all the same.
  EXPECT_EQ(PortHoldWrites(12), 1);
  EXPECT_EQ(PortPutByte(12, 'w'), 'w');
  EXPECT_EQ(PortWait(0), 0);
  EXPECT_EQ(line.written.back(), 'w');
  EXPECT_EQ(PortReleaseWrites(12), 0);
  EXPECT_EQ(PortHoldWrites(31), PORT_ERR_NOT_OPEN);
  EXPECT_EQ(PortClose(12), 0);
}
