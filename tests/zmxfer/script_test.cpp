// One of our ends against a scripted far end on the simulated cable: the
// test writes frames with the codec and reads what the engine answers.
// What a hostile or odd peer may send (unsafe names, commands, the
// abort, a link at the name), what the receiver and sender answer to the
// rarer frames, and the timers on the simulated clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crc.h"
#include "frame_reader.h"
#include "frames.h"
#include "sim_cable.h"
#include "test_files.h"
#include "zm_pair.h"
#include "zmxfer.h"

namespace {

using namespace zm;
using zmtest::Bytes;
using zmtest::Pattern;

constexpr int16_t kEngine = 0;
constexpr int16_t kScript = 1;
// A type no setting or query has, and a code of the range without a text.
constexpr int16_t kUnknownType = 99;
constexpr int16_t kCodeWithoutText = ZM_ERR_LAST - 30;

struct Script {
  Script() : cable(kEngine, kScript, "", "", 0) {
    EXPECT_TRUE(cable.ok());
    EXPECT_EQ(ZMACQUIRE(kEngine, kEngine), ZM_OK);
    EXPECT_EQ(ZMSETDIRECTORY(kEngine, dir.Path().c_str()), ZM_OK);
    EXPECT_EQ(ZMSETPARAMETER(kEngine, ZM_SET_TIMEOUT, 1000), 1000);
  }
  ~Script() { ZMRELEASE(); }

  void Send(const Bytes &b) {
    ASSERT_EQ(PortWriteBlock(kScript, b.data(), static_cast<int16_t>(b.size())),
              static_cast<int16_t>(b.size()));
  }
  void Hex(Frame t, uint32_t pos) {
    Bytes b;
    AppendHexHeader(b, Header::At(t, pos));
    Send(b);
  }
  void FileFrame(const std::string &name, int64_t size) {
    Bytes b;
    AppendBinaryHeader(b, Header::Flags(Frame::kFile, kConvBinary), true, escaper);
    uint8_t info[512];
    const int32_t n = FormatFileInfo(info, sizeof info, name.c_str(), size, 0, 0, 1, size);
    AppendSubpacket(b, info, n, SubEnd::kCrcw, true, escaper);
    Send(b);
  }
  void Data(uint32_t pos, const Bytes &data, SubEnd end) {
    Bytes b;
    AppendBinaryHeader(b, Header::At(Frame::kData, pos), true, escaper);
    AppendSubpacket(b, data.data(), static_cast<int32_t>(data.size()), end, true, escaper);
    Send(b);
  }

  // Drives the engine for ms of simulated time, collecting the headers it
  // sends (and the raw bytes).
  void Run(uint32_t ms) {
    cable.runUntil(
        [&] {
          ZMDRIVER(kEngine);
          uint8_t buf[4096];
          int16_t n;
          while ((n = PortReadBlock(kScript, buf, sizeof buf)) > 0) {
            raw.insert(raw.end(), buf, buf + n);
            for (int16_t i = 0; i < n; ++i) {
              const Got g = reader.Feed(buf[i]);
              if (g == Got::kHeader) {
                headers.push_back(reader.header());
                if (reader.header().type == Frame::kData || reader.header().type == Frame::kFile)
                  reader.ExpectData();
              }
              if (g == Got::kSubpacket)
                subpackets.emplace_back(reader.data(), reader.data() + reader.length());
            }
          }
          ZMEvent e;
          while (ZMGETEVENT(kEngine, &e) == 1) events.push_back(e);
          return false;
        },
        ms);
  }
  std::vector<Frame> Types() const {
    std::vector<Frame> t;
    for (const Header &h : headers) t.push_back(h.type);
    return t;
  }
  bool Saw(Frame t) const {
    for (const Header &h : headers)
      if (h.type == t) return true;
    return false;
  }
  int64_t Code() const { return ZMGETPARAMETER(kEngine, ZM_QUERY_LAST_CODE); }
  bool Idle() const { return ZMGETPARAMETER(kEngine, ZM_QUERY_ROLE) == ZM_ROLE_IDLE; }

  SimCablePair cable;
  xfer_test::TempDir dir;
  Escaper escaper;
  FrameReader reader;
  std::vector<Header> headers;
  std::vector<Bytes> subpackets;
  Bytes raw;
  std::vector<ZMEvent> events;
};

TEST(ZmReceiver, RefusesUnsafeNamesAndGoesOn) {
  const char *names[] = {"../evil", "a/b", "", ".", "..", "back\\slash", "c:x", "bell\x07"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    Script s;
    ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
    s.Run(10);
    s.FileFrame(name, 10);
    s.Run(10);
    EXPECT_TRUE(s.Saw(Frame::kSkip));
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events.back().kind, ZM_EVENT_FILE_END);
    EXPECT_EQ(s.events.back().code, ZM_ERR_BAD_NAME);
    EXPECT_TRUE(xfer_test::ListFolder(s.dir.Path()).empty());
    // The session goes on: a good file after it arrives.
    s.FileFrame("good", 3);
    s.Run(10);
    s.Data(0, {1, 2, 3}, SubEnd::kCrce);
    s.Hex(Frame::kEof, 3);
    s.Hex(Frame::kFin, 0);
    s.Run(10);
    s.Send({'O', 'O'});
    s.Run(10);
    EXPECT_TRUE(s.Idle());
    EXPECT_EQ(s.Code(), ZM_ERR_BAD_NAME) << "the refused file is the transfer's failure";
    EXPECT_TRUE(zmtest::ZmPair::Read(s.dir.File("good")) == Bytes({1, 2, 3}));
  }
}

// A second file under a name the receive has taken is refused, even when
// it comes on the heels of the first one's ZEOF: the first stays whole.
TEST(ZmReceiver, RefusesASecondFileOfTheSameName) {
  Script s;
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  s.FileFrame("a", 3);
  s.Run(10);
  s.Data(0, {1, 2, 3}, SubEnd::kCrce);
  s.Hex(Frame::kEof, 3);
  s.FileFrame("a", 1);
  s.Run(10);
  EXPECT_TRUE(s.Saw(Frame::kSkip));
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(s.events.back().kind, ZM_EVENT_FILE_END);
  EXPECT_EQ(s.events.back().code, ZM_ERR_BAD_NAME);
  EXPECT_TRUE(zmtest::ZmPair::Read(s.dir.File("a")) == Bytes({1, 2, 3}));
}

// The event queue is bounded: a host that does not drain it loses the
// oldest events, counted, and keeps the newest.
TEST(ZmReceiver, FullEventQueueKeepsTheNewest) {
  Script s;
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  const int files = ZM_EVENT_QUEUE;  // two events each: a begin and an end
  for (int i = 0; i < files; ++i) s.FileFrame("../x" + std::to_string(i), 1);
  for (int ms = 0; ms < 100; ++ms) {  // driven, the events not drained
    ZMDRIVER(kEngine);
    s.cable.advance(1);
  }
  EXPECT_EQ(ZMGETPARAMETER(kEngine, ZM_QUERY_EVENTS_LOST), 2 * files - ZM_EVENT_QUEUE);
  std::vector<ZMEvent> kept;
  ZMEvent e;
  while (ZMGETEVENT(kEngine, &e) == 1) kept.push_back(e);
  ASSERT_EQ(kept.size(), static_cast<size_t>(ZM_EVENT_QUEUE));
  EXPECT_STREQ(kept.back().name, ("../x" + std::to_string(files - 1)).c_str());
  EXPECT_EQ(kept.back().kind, ZM_EVENT_FILE_END);
}

// A command from the far end is never run: the receive ends.
TEST(ZmReceiver, RefusesCommands) {
  for (Frame t : {Frame::kCommand, Frame::kStderr}) {
    SCOPED_TRACE(static_cast<int>(t));
    Script s;
    ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
    s.Run(10);
    Bytes b;
    AppendBinaryHeader(b, Header::At(t, 0), true, s.escaper);
    const std::string cmd = "touch " + s.dir.File("ran");
    AppendSubpacket(b, reinterpret_cast<const uint8_t *>(cmd.c_str()),
                    static_cast<int32_t>(cmd.size() + 1), SubEnd::kCrcw, true, s.escaper);
    s.Send(b);
    s.Run(10);
    EXPECT_TRUE(s.Idle());
    EXPECT_EQ(s.Code(), ZM_ERR_COMMAND_REFUSED);
    EXPECT_NE(access(s.dir.File("ran").c_str(), F_OK), 0);
    EXPECT_FALSE(s.Saw(Frame::kCompl));
  }
}

TEST(ZmReceiver, FiveCansEndIt) {
  Script s;
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  s.FileFrame("f", 100);
  s.Run(10);
  s.Data(0, Pattern(40), SubEnd::kCrcg);
  s.Send({0x18, 0x18, 0x18, 0x18, 0x18, 8, 8, 8, 8, 8});
  s.Run(10);
  EXPECT_TRUE(s.Idle());
  EXPECT_EQ(s.Code(), ZM_ERR_CANCELLED);
  EXPECT_TRUE(zmtest::ZmPair::Read(s.dir.File("f")) == Pattern(40));
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(s.events.back().code, ZM_ERR_CANCELLED);
  EXPECT_EQ(s.events.back().offset, 40);
}

TEST(ZmReceiver, LinkAtTheNameIsRefused) {
  Script s;
  xfer_test::TempDir elsewhere;
  ASSERT_TRUE(xfer_test::WriteFileBytes(elsewhere.File("t"), {9, 9}));
  ASSERT_EQ(symlink(elsewhere.File("t").c_str(), s.dir.File("f").c_str()), 0);
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  s.FileFrame("f", 2);
  s.Run(10);
  EXPECT_TRUE(s.Saw(Frame::kSkip));
  EXPECT_EQ(s.events.back().code, ZM_ERR_CANNOT_OPEN);
  EXPECT_TRUE(zmtest::ZmPair::Read(elsewhere.File("t")) == Bytes({9, 9}));
}

TEST(ZmReceiver, AnswersTheRarerFrames) {
  Script s;
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  s.Run(10);
  s.headers.clear();
  s.Hex(Frame::kChallenge, 0x12345678);
  s.Hex(Frame::kFreecnt, 0);
  s.Hex(Frame::kRqinit, 0);
  s.Run(10);
  ASSERT_EQ(s.headers.size(), 3u);
  EXPECT_EQ(s.headers[0].type, Frame::kAck);
  EXPECT_EQ(s.headers[0].Position(), 0x12345678u);
  EXPECT_EQ(s.headers[1].type, Frame::kAck);
  EXPECT_EQ(s.headers[2].type, Frame::kRinit);
  // A ZEOF that repeats a finished file's (our ZRINIT was lost) gets ZRINIT.
  s.headers.clear();
  s.Hex(Frame::kEof, 0);
  s.Run(10);
  ASSERT_EQ(s.headers.size(), 1u);
  EXPECT_EQ(s.headers[0].type, Frame::kRinit);
}

// Data at an offset other than the one asked for is not written: the
// receiver asks again from where it stands.
TEST(ZmReceiver, WritesOnlyAtTheOffsetItAskedFor) {
  Script s;
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  s.FileFrame("f", 6);
  s.Run(10);
  s.Data(0, {1, 2, 3}, SubEnd::kCrce);
  s.Run(10);
  s.headers.clear();
  s.Data(5, {6}, SubEnd::kCrce);  // a gap
  s.Run(10);
  ASSERT_FALSE(s.headers.empty());
  EXPECT_EQ(s.headers[0].type, Frame::kRpos);
  EXPECT_EQ(s.headers[0].Position(), 3u);
  s.Data(3, {4, 5, 6}, SubEnd::kCrce);
  s.Hex(Frame::kEof, 6);
  s.Run(10);
  EXPECT_TRUE(zmtest::ZmPair::Read(s.dir.File("f")) == Bytes({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(s.events.back().code, ZM_OK);
}

// A CRC-16 ZDATA frame of two subpackets, the first ending ZCRCG, with the
// ZDLE before that frame end lost: the pair reads as one subpacket whose
// CRC-16 checks (the CRC of data followed by its own CRC is 0).
Bytes MergedPair(const Bytes &first, const Bytes &second) {
  Escaper e;
  Bytes b;
  AppendBinaryHeader(b, Header::At(Frame::kData, 0), false, e);
  AppendSubpacket(b, first.data(), static_cast<int32_t>(first.size()), SubEnd::kCrcg, false, e);
  AppendSubpacket(b, second.data(), static_cast<int32_t>(second.size()), SubEnd::kCrce, false, e);
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == kZdle && b[i + 1] == static_cast<uint8_t>(SubEnd::kCrcg)) {
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  return b;
}

TEST(ZmReceiver, MergedCrc16SubpacketsAreAskedForAgain) {
  const Bytes first = {'a', 'b', 'c'}, second = {'d', 'e', 'f'};
  Script s;
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  s.FileFrame("f", 6);
  s.Run(10);
  s.headers.clear();
  s.Send(MergedPair(first, second));
  s.Run(10);
  ASSERT_FALSE(s.headers.empty());
  EXPECT_EQ(s.headers[0].type, Frame::kRpos);
  EXPECT_EQ(s.headers[0].Position(), 0u);
  EXPECT_EQ(ZMGETPARAMETER(kEngine, ZM_QUERY_TOTAL_BYTES), 0);
  s.Data(0, {'a', 'b', 'c', 'd', 'e', 'f'}, SubEnd::kCrce);
  s.Hex(Frame::kEof, 6);
  s.Run(10);
  EXPECT_TRUE(zmtest::ZmPair::Read(s.dir.File("f")) == Bytes({'a', 'b', 'c', 'd', 'e', 'f'}));
  EXPECT_EQ(s.events.back().code, ZM_OK);
}

// The same merged pair twice at one offset is taken as the file's own data
// (file data may hold the mark); the ZEOF below our offset then shows the
// extra bytes, and the file starts over from 0 instead of ending well.
TEST(ZmReceiver, EofBelowOurOffsetStartsTheFileOver) {
  Script s;
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  s.FileFrame("f", 6);
  s.Run(10);
  const Bytes merged = MergedPair({'a', 'b', 'c'}, {'d', 'e', 'f'});
  s.Send(merged);
  s.Run(10);
  s.Send(merged);
  s.Run(10);
  EXPECT_EQ(ZMGETPARAMETER(kEngine, ZM_QUERY_TOTAL_BYTES), 9);  // the frame end and CRC too
  s.headers.clear();
  s.Hex(Frame::kEof, 6);
  s.Run(10);
  ASSERT_FALSE(s.headers.empty());
  EXPECT_EQ(s.headers[0].type, Frame::kRpos);
  EXPECT_EQ(s.headers[0].Position(), 0u);
  for (const ZMEvent &e : s.events) EXPECT_NE(e.kind, ZM_EVENT_FILE_END);
  EXPECT_TRUE(zmtest::ZmPair::Read(s.dir.File("f")).empty());
  s.Data(0, {'a', 'b', 'c', 'd', 'e', 'f'}, SubEnd::kCrce);
  s.Hex(Frame::kEof, 6);
  s.Run(10);
  EXPECT_TRUE(zmtest::ZmPair::Read(s.dir.File("f")) == Bytes({'a', 'b', 'c', 'd', 'e', 'f'}));
  EXPECT_EQ(s.events.back().kind, ZM_EVENT_FILE_END);
  EXPECT_EQ(s.events.back().code, ZM_OK);
}

// A subpacket still arriving after a whole wait (a slow line, a long
// subpacket) is waited for: the wait runs from the last byte.
TEST(ZmReceiver, WaitRunsFromTheLastByte) {
  Script s;
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  s.FileFrame("f", 3);
  s.Run(10);
  Bytes header, subpacket;
  AppendBinaryHeader(header, Header::At(Frame::kData, 0), true, s.escaper);
  s.Send(header);
  const uint8_t data[] = {'a', 'b', 'c'};
  AppendSubpacket(subpacket, data, 3, SubEnd::kCrce, true, s.escaper);
  s.headers.clear();
  for (const uint8_t c : subpacket) {  // a byte every 0.4 waits
    s.Send({c});
    s.Run(400);
  }
  s.Hex(Frame::kEof, 3);
  s.Run(10);
  EXPECT_FALSE(s.Saw(Frame::kRpos));
  EXPECT_TRUE(zmtest::ZmPair::Read(s.dir.File("f")) == Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(s.events.back().code, ZM_OK);
}

// A frame end lost, then a ZEOF sent again each wait and read as data: the
// repetition comes after a pause and does not hold the wait open, nor do
// its later bytes, close behind its first. Counted, each repetition
// renewed the wait just before it ran out, and no ZRPOS ever went.
TEST(ZmReceiver, BytesAfterAPauseDoNotRenewTheDataWait) {
  Script s;  // a wait of 1000 ms
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  s.FileFrame("f", 3);
  s.Run(10);
  Bytes header;
  AppendBinaryHeader(header, Header::At(Frame::kData, 0), true, s.escaper);
  s.Send(header);
  s.Send({'a', 'b'});  // the subpacket's end never comes
  s.Run(10);
  s.headers.clear();
  for (int repeat = 0; repeat < 3 && !s.Saw(Frame::kRpos); ++repeat) {
    s.Run(985);
    Bytes eof;
    AppendHexHeader(eof, Header::At(Frame::kEof, 3));
    s.Send(Bytes(eof.begin(), eof.begin() + 8));  // in two reads, 1 ms apart
    s.Run(1);
    s.Send(Bytes(eof.begin() + 8, eof.end()));
    s.Run(10);
  }
  ASSERT_TRUE(s.Saw(Frame::kRpos)) << "the wait ran out";
  EXPECT_EQ(s.headers[0].Position(), 0u);
}

// The wait for ZSINIT's subpacket (and ZFILE's) runs from its header: one
// left from our last ZRINIT ended while the subpacket arrived, and a
// sender whose wait is as long met that end with every repetition.
TEST(ZmReceiver, SubpacketOfZsinitIsWaitedForFromItsHeader) {
  Script s;  // a wait of 1000 ms
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  s.Run(995);  // our ZRINIT's wait nearly over
  Bytes header, subpacket;
  AppendBinaryHeader(header, Header::Flags(Frame::kSinit, 0), true, s.escaper);
  const uint8_t attention = 0;
  AppendSubpacket(subpacket, &attention, 1, SubEnd::kCrcw, true, s.escaper);
  s.headers.clear();
  s.Send(header);
  s.Run(20);
  s.Send(subpacket);
  s.Run(10);
  EXPECT_EQ(s.Types(), std::vector<Frame>({Frame::kAck}));
}

// One ZRPOS for one damage: the frames the sender sent before it heard the
// ZRPOS (here its ZEOF) are stale and get no second one, which would make
// the sender restart twice and break its own new frame.
TEST(ZmReceiver, StaleEofAfterDamageGetsNoSecondRpos) {
  Script s;
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  s.FileFrame("f", 3);
  s.Run(10);
  Bytes frame;
  AppendBinaryHeader(frame, Header::At(Frame::kData, 0), true, s.escaper);
  const size_t first = frame.size();
  const uint8_t data[] = {'a', 'b', 'c'};
  AppendSubpacket(frame, data, 3, SubEnd::kCrce, true, s.escaper);
  frame[first] ^= 1;  // the first data byte
  s.headers.clear();
  s.Send(frame);
  s.Hex(Frame::kEof, 3);
  s.Run(100);
  EXPECT_EQ(s.Types(), std::vector<Frame>({Frame::kRpos}));
  s.Data(0, {'a', 'b', 'c'}, SubEnd::kCrce);
  s.Hex(Frame::kEof, 3);
  s.Run(10);
  EXPECT_TRUE(zmtest::ZmPair::Read(s.dir.File("f")) == Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(s.events.back().code, ZM_OK);
}

// After our ZFIN answers the sender's, "OO" ends the receive at once; a
// missing one costs a short wait, not a whole time-out, and no failure.
TEST(ZmReceiver, ClosingOoOrAShortWait) {
  for (const bool oo : {true, false}) {
    SCOPED_TRACE(oo ? "OO" : "no OO");
    Script s;
    ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
    s.Run(10);
    s.Hex(Frame::kFin, 0);
    if (oo) s.Send({'O', 'O'});
    s.Run(10);
    EXPECT_EQ(s.Idle(), oo);
    s.Run(200);
    EXPECT_TRUE(s.Idle());
    EXPECT_EQ(s.Code(), ZM_OK);
  }
}

TEST(ZmReceiver, ShortFileIsReported) {
  Script s;
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  s.FileFrame("f", 10);
  s.Run(10);
  s.Data(0, {1, 2, 3}, SubEnd::kCrce);
  s.Hex(Frame::kEof, 3);
  s.Run(10);
  EXPECT_EQ(s.events.back().kind, ZM_EVENT_FILE_END);
  EXPECT_EQ(s.events.back().code, ZM_ERR_FILE_SHORT);
  EXPECT_EQ(s.events.back().offset, 3);
  EXPECT_TRUE(s.Saw(Frame::kRinit));
}

// Silence: ZRINIT again every time-out until the startup time is over;
// in a file, ZRPOS again until the retries are used up. The next timer
// tells a host how long it may sleep.
TEST(ZmReceiver, SilenceOnTheSimulatedClock) {
  Script s;
  ASSERT_EQ(ZMSETPARAMETER(kEngine, ZM_SET_STARTUP, 5000), 5000);
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  EXPECT_EQ(ZMGETPARAMETER(kEngine, ZM_QUERY_NEXT_TIMER), 1000);
  s.Run(400);
  EXPECT_NEAR(static_cast<double>(ZMGETPARAMETER(kEngine, ZM_QUERY_NEXT_TIMER)), 600, 2);
  s.Run(6000);
  EXPECT_TRUE(s.Idle());
  EXPECT_EQ(s.Code(), ZM_ERR_TIMED_OUT);
  int rinits = 0;
  for (Frame t : s.Types()) rinits += t == Frame::kRinit ? 1 : 0;
  EXPECT_GE(rinits, 5);
  EXPECT_LE(rinits, 6);
  EXPECT_EQ(ZMGETPARAMETER(kEngine, ZM_QUERY_NEXT_TIMER), -1);
}

TEST(ZmReceiver, SilenceInAFileEndsAtTheRetryLimit) {
  Script t;
  ASSERT_EQ(ZMSETPARAMETER(kEngine, ZM_SET_RETRIES, 3), 3);
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  t.FileFrame("f", 100);
  t.Run(10);
  t.headers.clear();
  t.Run(10000);
  EXPECT_EQ(t.Code(), ZM_ERR_RETRY_LIMIT);
  int rpos = 0;
  for (Frame f : t.Types()) rpos += f == Frame::kRpos ? 1 : 0;
  EXPECT_EQ(rpos, 3);
}

// The sender answers ZCRC with the CRC-32 of the bytes asked for, and goes
// on where the ZRPOS says; a ZSKIP moves it to the next file.
TEST(ZmSender, AnswersZcrcAndTakesSkips) {
  Script s;
  const Bytes data = Pattern(10000);
  ASSERT_TRUE(xfer_test::WriteFileBytes(s.dir.File("a"), data));
  ASSERT_TRUE(xfer_test::WriteFileBytes(s.dir.File("b"), data));
  ASSERT_EQ(ZMSTARTTX(kEngine), ZM_OK);
  ASSERT_EQ(ZMADDFILE(kEngine, s.dir.File("a").c_str(), nullptr), ZM_OK);
  ASSERT_EQ(ZMADDFILE(kEngine, s.dir.File("b").c_str(), "renamed"), ZM_OK);
  ASSERT_EQ(ZMENDBATCH(kEngine), ZM_OK);
  s.Run(10);
  ASSERT_TRUE(s.Saw(Frame::kRqinit));
  Bytes rinit;
  AppendHexHeader(rinit, Header::Flags(Frame::kRinit, kCanFdx | kCanOvio | kCanFc32));
  s.Send(rinit);
  s.Run(10);
  ASSERT_TRUE(s.Saw(Frame::kFile));
  ASSERT_FALSE(s.subpackets.empty());
  FileInfo info;
  ASSERT_TRUE(
      ParseFileInfo(s.subpackets[0].data(), static_cast<int32_t>(s.subpackets[0].size()), info));
  EXPECT_STREQ(info.name, "a");
  EXPECT_EQ(info.size, 10000);
  s.headers.clear();
  s.Hex(Frame::kCrc, 4321);
  s.Run(10);
  ASSERT_EQ(s.headers.size(), 1u);
  EXPECT_EQ(s.headers[0].type, Frame::kCrc);
  EXPECT_EQ(s.headers[0].Position(), Crc32(data.data(), 4321));
  s.Hex(Frame::kSkip, 0);
  s.subpackets.clear();
  s.Run(10);
  ASSERT_FALSE(s.subpackets.empty());
  ASSERT_TRUE(
      ParseFileInfo(s.subpackets[0].data(), static_cast<int32_t>(s.subpackets[0].size()), info));
  EXPECT_STREQ(info.name, "renamed");
  const ZMEvent *skipped = nullptr;
  for (const ZMEvent &e : s.events)
    if (e.kind == ZM_EVENT_FILE_END) skipped = &e;
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->code, ZM_ERR_SKIPPED);
  EXPECT_STREQ(skipped->name, "a");
}

// A position the receiver names must be where one of the sender's
// subpackets ended (or the file's end): one between two ends shows a
// receiver that counted bytes never sent (a CRC-16 subpacket that a byte
// added to still passed its check), whose copy going on from there would be
// wrong at the right length. The send ends instead.
TEST(ZmSender, ReceiverPositionBetweenSubpacketEndsEndsTheSend) {
  struct Case {
    const char *name;
    Frame type;
    uint32_t position;
    bool ends;
    uint16_t buffer;  // the receiver's, 0 for none: subpackets cut at its edge
  } cases[] = {
      {"ZACK at a subpacket end", Frame::kAck, 2048, false, 0},
      {"ZRPOS at a subpacket end", Frame::kRpos, 3072, false, 0},
      {"ZRPOS at the file's end", Frame::kRpos, 10000, false, 0},
      {"ZACK between subpacket ends", Frame::kAck, 2049, true, 0},
      {"ZRPOS between subpacket ends", Frame::kRpos, 3071, true, 0},
      {"ZACK at the end cut by the buffer", Frame::kAck, 3000, false, 3000},
      {"ZRPOS at a subpacket end before the cut", Frame::kRpos, 2048, false, 3000},
      {"ZRPOS on the grid past the cut", Frame::kRpos, 3072, true, 3000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    ASSERT_TRUE(xfer_test::WriteFileBytes(s.dir.File("a"), Pattern(10000)));
    ASSERT_EQ(ZMSETPARAMETER(kEngine, ZM_SET_SUBPACKET, 1024), 1024);
    ASSERT_EQ(ZMSTARTTX(kEngine), ZM_OK);
    ASSERT_EQ(ZMADDFILE(kEngine, s.dir.File("a").c_str(), nullptr), ZM_OK);
    ASSERT_EQ(ZMENDBATCH(kEngine), ZM_OK);
    s.Run(10);
    Bytes rinit;
    Header init = Header::Flags(Frame::kRinit, kCanFdx | kCanOvio | kCanFc32);
    init.p[0] = static_cast<uint8_t>(c.buffer & 0xFF);
    init.p[1] = static_cast<uint8_t>(c.buffer >> 8);
    AppendHexHeader(rinit, init);
    s.Send(rinit);
    s.Run(10);
    ASSERT_TRUE(s.Saw(Frame::kFile));
    s.Hex(Frame::kRpos, 0);
    s.Run(50);
    ASSERT_TRUE(s.Saw(Frame::kData));
    s.Hex(c.type, c.position);
    s.Run(20);
    EXPECT_EQ(s.Idle(), c.ends);
    if (c.ends) {
      EXPECT_EQ(s.Code(), ZM_ERR_PROTOCOL);
    }
  }
}

// Silence towards the sender: ZRQINIT again every time-out until the
// startup time is over; an unanswered ZFILE again until the retries are
// used up, and the file's end event says so.
TEST(ZmSender, SilenceOnTheSimulatedClock) {
  Script s;
  ASSERT_EQ(ZMSETPARAMETER(kEngine, ZM_SET_STARTUP, 5000), 5000);
  ASSERT_EQ(ZMSTARTTX(kEngine), ZM_OK);
  s.Run(7000);
  EXPECT_TRUE(s.Idle());
  EXPECT_EQ(s.Code(), ZM_ERR_TIMED_OUT);
  int rqinits = 0;
  for (Frame t : s.Types()) rqinits += t == Frame::kRqinit ? 1 : 0;
  EXPECT_GE(rqinits, 5);
  EXPECT_LE(rqinits, 6);
}

TEST(ZmSender, UnansweredFileEndsAtTheRetryLimit) {
  Script s;
  ASSERT_TRUE(xfer_test::WriteFileBytes(s.dir.File("a"), Pattern(100)));
  ASSERT_EQ(ZMSETPARAMETER(kEngine, ZM_SET_RETRIES, 3), 3);
  ASSERT_EQ(ZMSTARTTX(kEngine), ZM_OK);
  ASSERT_EQ(ZMADDFILE(kEngine, s.dir.File("a").c_str(), nullptr), ZM_OK);
  s.Run(10);
  Bytes rinit;
  AppendHexHeader(rinit, Header::Flags(Frame::kRinit, kCanFdx | kCanOvio | kCanFc32));
  s.Send(rinit);
  s.Run(10000);
  EXPECT_EQ(s.Code(), ZM_ERR_RETRY_LIMIT);
  int files = 0;
  for (Frame t : s.Types()) files += t == Frame::kFile ? 1 : 0;
  EXPECT_EQ(files, 4);
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(s.events.back().kind, ZM_EVENT_FILE_END);
  EXPECT_EQ(s.events.back().code, ZM_ERR_RETRY_LIMIT);
  EXPECT_EQ(s.events.back().offset, 0);
}

// A receiver that announces a buffer in its ZRINIT is never sent more than
// that beyond its last ZACK, a buffer smaller than a subpacket included. A
// ZRPOS in the middle of the stream is answered with a ZDATA at its offset
// and the file's bytes from there, in step with the buffer again.
TEST(ZmSender, KeepsWithinTheReceiversBufferAndGoesBackOnZrpos) {
  struct Case {
    uint16_t buffer;
    uint8_t flags;
  } cases[] = {{512, kCanFdx | kCanOvio | kCanFc32},
               {3000, kCanFdx | kCanOvio | kCanFc32},
               {700, kCanFdx | kCanFc32}};
  for (const Case &c : cases) {
    SCOPED_TRACE("buffer " + std::to_string(c.buffer) + " flags " + std::to_string(c.flags));
    // Back to the end of the first subpacket: a receiver only ever names
    // a place where a subpacket of its copy ended.
    const uint32_t kBack = std::min<uint32_t>(c.buffer, 1024);
    Script s;
    const Bytes data = Pattern(20000);
    ASSERT_TRUE(xfer_test::WriteFileBytes(s.dir.File("a"), data));
    ASSERT_EQ(ZMSTARTTX(kEngine), ZM_OK);
    ASSERT_EQ(ZMADDFILE(kEngine, s.dir.File("a").c_str(), nullptr), ZM_OK);
    s.Run(10);
    Header rinit = Header::Flags(Frame::kRinit, c.flags);
    rinit.p[0] = static_cast<uint8_t>(c.buffer & 0xFF);
    rinit.p[1] = static_cast<uint8_t>(c.buffer >> 8);
    Bytes b;
    AppendHexHeader(b, rinit);
    s.Send(b);
    s.Run(10);
    // From offset on, a ZACK after each step, for rounds steps or to the
    // file's end: the data the steps brought.
    auto stream = [&](uint32_t offset, int rounds) {
      s.headers.clear();
      s.subpackets.clear();
      s.Hex(Frame::kRpos, offset);
      s.reader.Hunt();  // as a receiver does after its ZRPOS: the frame it was in is dropped
      size_t acked = offset;
      for (int round = 0; round < rounds && acked < data.size(); ++round) {
        s.Run(50);
        size_t sent = offset;
        for (const Bytes &sp : s.subpackets) sent += sp.size();
        EXPECT_GT(sent, acked) << "round " << round;
        EXPECT_LE(sent, acked + c.buffer) << "round " << round;
        acked = sent;
        s.Hex(Frame::kAck, static_cast<uint32_t>(acked));
      }
      EXPECT_FALSE(s.headers.empty() || s.headers[0].type != Frame::kData ||
                   s.headers[0].Position() != offset);
      Bytes got;
      for (const Bytes &sp : s.subpackets) got.insert(got.end(), sp.begin(), sp.end());
      return got;
    };
    const Bytes first = stream(0, 3);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, Bytes(data.begin(), data.begin() + static_cast<long>(first.size())));
    EXPECT_EQ(stream(kBack, 64), Bytes(data.begin() + kBack, data.end()));
    EXPECT_TRUE(s.Saw(Frame::kEof));
  }
}

// A receiver that asks for ESCCTL gets no raw control character in the
// data (the ZDLEs and the hex headers' CR LF XON aside).
TEST(ZmSender, EscapesWhatTheReceiverAsks) {
  Script s;
  const Bytes data = Pattern(4096);
  ASSERT_TRUE(xfer_test::WriteFileBytes(s.dir.File("a"), data));
  ASSERT_EQ(ZMSTARTTX(kEngine), ZM_OK);
  ASSERT_EQ(ZMADDFILE(kEngine, s.dir.File("a").c_str(), nullptr), ZM_OK);
  s.Run(10);
  Bytes rinit;
  AppendHexHeader(rinit, Header::Flags(Frame::kRinit, kCanFdx | kCanOvio | kCanFc32 | kEscCtl));
  s.Send(rinit);
  s.Run(10);
  s.raw.clear();
  s.Hex(Frame::kRpos, 0);
  s.Run(50);
  ASSERT_GT(s.raw.size(), data.size());
  for (size_t i = 0; i < s.raw.size(); ++i) {
    const uint8_t c = s.raw[i] & 0x7F;
    EXPECT_TRUE(c >= 0x20 || s.raw[i] == 0x18)
        << "raw control " << static_cast<int>(s.raw[i]) << " at " << i;
  }
}

// What the entry points answer to bad calls, and that a bad call changes
// nothing.
TEST(ZmApi, BadCalls) {
  ASSERT_EQ(ZMACQUIRE(0, 1), ZM_OK);
  struct Case {
    const char *name;
    int64_t got;
    int64_t want;
  };
  char buf[8];
  ZMEvent e;
  const Case cases[] = {
      {"acquire reversed", ZMACQUIRE(3, 2), ZM_ERR_PORT_RANGE},
      {"acquire too high", ZMACQUIRE(0, ZM_MAX_PORTS), ZM_ERR_PORT_RANGE},
      {"driver outside", ZMDRIVER(2), ZM_ERR_PORT_RANGE},
      {"driver negative", ZMDRIVER(-1), ZM_ERR_PORT_RANGE},
      {"driver idle", ZMDRIVER(0), ZM_DRIVER_IDLE},
      {"setting unknown", ZMSETPARAMETER(0, kUnknownType, 1), ZM_ERR_BAD_ARGUMENT},
      {"subpacket small", ZMSETPARAMETER(0, ZM_SET_SUBPACKET, 31), ZM_ERR_BAD_ARGUMENT},
      {"subpacket large", ZMSETPARAMETER(0, ZM_SET_SUBPACKET, 8193), ZM_ERR_BAD_ARGUMENT},
      {"window tiny", ZMSETPARAMETER(0, ZM_SET_WINDOW, 100), ZM_ERR_BAD_ARGUMENT},
      {"flag two", ZMSETPARAMETER(0, ZM_SET_RESUME, 2), ZM_ERR_BAD_ARGUMENT},
      {"subpacket kept", ZMSETPARAMETER(0, ZM_SET_SUBPACKET, 1024), 1024},
      {"query unknown", ZMGETPARAMETER(0, kUnknownType), -1},
      {"query outside", ZMGETPARAMETER(5, ZM_QUERY_ROLE), ZM_ERR_PORT_RANGE},
      {"add without send", ZMADDFILE(0, "/etc/hostname", nullptr), ZM_ERR_BUSY},
      {"end without send", ZMENDBATCH(0), ZM_ERR_BUSY},
      {"folder missing", ZMSETDIRECTORY(0, "/no/such/folder"), ZM_ERR_CANNOT_OPEN},
      {"event null", ZMGETEVENT(0, nullptr), 0},
      {"event none", ZMGETEVENT(0, &e), 0},
      {"message none", ZMGETMESSAGE(0, buf, sizeof buf), 0},
      {"message null", ZMGETMESSAGE(0, nullptr, 8), 0},
      {"name empty", ZMGETFILENAME(0, buf, sizeof buf), 0},
      {"abort idle", ZMABORT(0), ZM_OK},
      {"text of -408", ZMSTATUSTEXT(ZM_ERR_RETRY_LIMIT, buf, sizeof buf), 20},
      {"text of a free code", ZMSTATUSTEXT(kCodeWithoutText, buf, sizeof buf), 0},
      {"text of a port code", ZMSTATUSTEXT(PORT_ERR_HARDWARE, nullptr, 0), 8},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(ZMRELEASE(), ZM_OK);
  EXPECT_EQ(ZMRELEASE(), ZM_ERR_PORT_RANGE);
}

TEST(ZmApi, CallsThatDoNotFitARunningSend) {
  Script s;
  struct Case {
    const char *name;
    int64_t got;
    int64_t want;
  };
  ASSERT_EQ(ZMSTARTTX(0), ZM_OK);
  const Case busy[] = {
      {"start twice", ZMSTARTTX(0), ZM_ERR_BUSY},
      {"receive while sending", ZMSTARTRX(0), ZM_ERR_BUSY},
      {"setting while running", ZMSETPARAMETER(0, ZM_SET_WINDOW, 0), ZM_ERR_BUSY},
      {"add null", ZMADDFILE(0, nullptr, nullptr), ZM_ERR_BAD_ARGUMENT},
      {"add empty", ZMADDFILE(0, "", nullptr), ZM_ERR_BAD_ARGUMENT},
      {"add folder only", ZMADDFILE(0, "dir/", nullptr), ZM_ERR_BAD_ARGUMENT},
      {"add name with slash", ZMADDFILE(0, "x", "a/b"), ZM_ERR_BAD_ARGUMENT},
      {"add long path", ZMADDFILE(0, std::string(ZM_MAX_PATH + 1, 'p').c_str(), nullptr),
       ZM_ERR_BAD_ARGUMENT},
      {"add long name", ZMADDFILE(0, "x", std::string(ZM_MAX_NAME + 1, 'n').c_str()),
       ZM_ERR_BAD_ARGUMENT},
      {"role", ZMGETPARAMETER(0, ZM_QUERY_ROLE), ZM_ROLE_SENDING},
  };
  for (const Case &c : busy) EXPECT_EQ(c.got, c.want) << c.name;
  for (int i = 0; i < ZM_MAX_QUEUED_FILES; ++i) ASSERT_EQ(ZMADDFILE(0, "x", nullptr), ZM_OK);
  EXPECT_EQ(ZMADDFILE(0, "x", nullptr), ZM_ERR_QUEUE_FULL);
  EXPECT_EQ(ZMGETPARAMETER(0, ZM_QUERY_FILES_QUEUED), ZM_MAX_QUEUED_FILES);
  EXPECT_EQ(ZMENDBATCH(0), ZM_OK);
  EXPECT_EQ(ZMENDBATCH(0), ZM_ERR_BUSY);
  EXPECT_EQ(ZMADDFILE(0, "x", nullptr), ZM_ERR_BUSY);
  EXPECT_EQ(ZMABORT(0), ZM_OK);
  EXPECT_EQ(ZMGETPARAMETER(0, ZM_QUERY_LAST_CODE), ZM_ERR_ABORTED);
  EXPECT_EQ(ZMGETPARAMETER(0, ZM_QUERY_ROLE), ZM_ROLE_IDLE);
}

TEST(ZmApi, AbortTellsTheFarEnd) {
  Script s;
  ASSERT_EQ(ZMSTARTRX(kEngine), ZM_OK);
  s.Run(10);
  s.raw.clear();
  ASSERT_EQ(ZMABORT(kEngine), ZM_OK);
  s.Run(10);
  const Bytes want = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 8, 8, 8, 8, 8, 8, 8, 8};
  EXPECT_EQ(s.raw, want);
  EXPECT_EQ(s.Code(), ZM_ERR_ABORTED);
}

}  // namespace
