// Our ends against lrzsz's sz and rz on a real pty, driven through the
// library directly: sizes around the subpacket boundaries, a batch with
// times and modes, and the peers' options that change the wire.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "peer_process.h"
#include "portsvc.h"
#include "zm_pair.h"
#include "zmxfer.h"

namespace {

using xfer_test::PeerProcess;
using xfer_test::TempDir;
using zmtest::Bytes;
using zmtest::Pattern;

constexpr int16_t kPort = 0;

// Drives port until our end is idle and the peer has exited. Answers our
// final code; what our log said goes into log.
int64_t Drive(PeerProcess &peer, std::string &log) {
  bool idle = false;
  while (!peer.TimeIsUp()) {
    for (int i = 0; i < 8 && !idle; ++i) idle = ZMDRIVER(kPort) == ZM_DRIVER_IDLE;
    char line[81];
    while (ZMGETMESSAGE(kPort, line, sizeof line) == 1) log += std::string(line) + "\n";
    if (idle && peer.Exited()) break;
    const int64_t wait = ZMGETPARAMETER(kPort, ZM_QUERY_NEXT_TIMER);
    PortWait(static_cast<int32_t>(wait < 0 || wait > 20 ? 20 : wait));
  }
  return ZMGETPARAMETER(kPort, ZM_QUERY_LAST_CODE);
}

struct Files {
  std::vector<std::string> names;
  std::vector<size_t> sizes;
};

// One of our settings and its value.
using Setting = std::pair<int16_t, int32_t>;

// A byte of the line flipped or dropped on its way (PeerProcess::DamageLine).
struct LineDamage {
  bool toPeer;
  uint64_t at;
  bool drop;
};

// Starts the peer (argv in folder, its line damaged when damage is given)
// and opens our end on the other side of its pty: every frame in our log
// (for the failure message) and our settings set.
void Begin(PeerProcess &peer, const std::vector<std::string> &argv, const std::string &folder,
           const std::vector<Setting> &settings, const LineDamage *damage = nullptr) {
  if (damage != nullptr) peer.DamageLine(damage->toPeer, damage->at, damage->drop);
  ASSERT_TRUE(peer.Start(argv, folder, std::chrono::seconds(60)));
  ASSERT_EQ(PortOpen(kPort, peer.LinePath().c_str(), 115200), 0);
  ASSERT_EQ(ZMACQUIRE(kPort, kPort), ZM_OK);
  ZMDEBUG(2);
  for (const Setting &s : settings) ASSERT_EQ(ZMSETPARAMETER(kPort, s.first, s.second), s.second);
}

// Our end receives into to.
void Receive(const TempDir &to) {
  ASSERT_EQ(ZMSETDIRECTORY(kPort, to.Path().c_str()), ZM_OK);
  ASSERT_EQ(ZMSTARTRX(kPort), ZM_OK);
}

// Our end sends the named files of from as one batch.
void Send(const TempDir &from, const std::vector<std::string> &names) {
  ASSERT_EQ(ZMSTARTTX(kPort), ZM_OK);
  for (const std::string &n : names)
    ASSERT_EQ(ZMADDFILE(kPort, from.File(n).c_str(), nullptr), ZM_OK);
  ASSERT_EQ(ZMENDBATCH(kPort), ZM_OK);
}

// Drives both ends to their end and expects both to succeed; a failure
// shows our log and what the peer (named peerName) said. Answers our log.
std::string Finish(PeerProcess &peer, const char *peerName) {
  std::string log;
  const int64_t code = Drive(peer, log);
  PortClose(kPort);
  const int status = peer.WaitExit();
  EXPECT_EQ(code, ZM_OK) << log << peerName << " said:\n" << peer.ErrorOutput();
  EXPECT_EQ(status, 0) << log << peerName << " said:\n" << peer.ErrorOutput();
  return log;
}

void ExpectFile(const TempDir &dir, const std::string &name, const Bytes &want) {
  Bytes got;
  ASSERT_TRUE(xfer_test::ReadFileBytes(dir.File(name), &got));
  EXPECT_TRUE(got == want) << "sizes " << got.size() << " and " << want.size();
}

void MakeFiles(const TempDir &dir, const Files &f) {
  for (size_t i = 0; i < f.names.size(); ++i) {
    ASSERT_TRUE(xfer_test::WriteFileBytes(dir.File(f.names[i]),
                                          Pattern(f.sizes[i], static_cast<uint32_t>(i + 3))));
    ASSERT_EQ(chmod(dir.File(f.names[i]).c_str(), i % 2 == 0 ? 0640 : 0751), 0);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000 + static_cast<time_t>(i) * 77, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.File(f.names[i]).c_str(), times, 0), 0);
  }
}

void ExpectSame(const TempDir &from, const TempDir &to, const Files &f, bool times) {
  for (const std::string &n : f.names) {
    SCOPED_TRACE(n);
    Bytes a, b;
    ASSERT_TRUE(xfer_test::ReadFileBytes(from.File(n), &a));
    ASSERT_TRUE(xfer_test::ReadFileBytes(to.File(n), &b));
    EXPECT_TRUE(a == b) << "sizes " << a.size() << " and " << b.size();
    if (!times) continue;
    struct stat sa {
    }, sb{};
    ASSERT_EQ(stat(from.File(n).c_str(), &sa), 0);
    ASSERT_EQ(stat(to.File(n).c_str(), &sb), 0);
    EXPECT_EQ(sa.st_mtime, sb.st_mtime);
    EXPECT_EQ(sa.st_mode & 0700, sb.st_mode & 0700);
  }
}

struct Case {
  const char *name;
  std::vector<std::string> peerOptions;
  std::vector<Setting> settings;  // ours
  Files files;
};

const Files kSizes = {{"empty", "one", "k-1", "k", "k+1", "mib"},
                      {0, 1, 1023, 1024, 1025, 1 << 20}};
const Files kSmall = {{"a.bin", "b.bin"}, {5000, 70000}};
// Offsets past 2^24 use every byte of a position.
const Files kLarge = {{"large.bin"}, {(16 << 20) + 3}};

TEST(ZmLrzsz, SzToOurReceiver) {
  const std::string sz = xfer_test::FindProgram("sz");
  XFER_REQUIRE_PROGRAM(!sz.empty(), "lrzsz's sz");
  const Case cases[] = {
      {"plain batch", {}, {}, kSizes},
      {"16 MiB", {}, {}, kLarge},
      {"escape all controls", {"-e"}, {}, kSmall},
      {"window", {"-w", "2048"}, {}, kSmall},
      {"crc-16", {"-o"}, {}, kSmall},
      {"8k subpackets", {"-8"}, {}, kSmall},
      {"we ask for escaping", {}, {{ZM_SET_ESCCTL, 1}}, kSmall},
      {"we announce a buffer", {}, {{ZM_SET_RX_BUFFER, 4096}}, kSmall},
      {"we take crc-16 only", {}, {{ZM_SET_CRC32, 0}}, kSmall},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir from, to;
    MakeFiles(from, c.files);
    std::vector<std::string> argv = {sz, "-q"};
    argv.insert(argv.end(), c.peerOptions.begin(), c.peerOptions.end());
    argv.insert(argv.end(), c.files.names.begin(), c.files.names.end());
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(Begin(peer, argv, from.Path(), c.settings));
    ASSERT_NO_FATAL_FAILURE(Receive(to));
    Finish(peer, "sz");
    EXPECT_EQ(ZMGETPARAMETER(kPort, ZM_QUERY_FILES_DONE),
              static_cast<int64_t>(c.files.names.size()));
    ExpectSame(from, to, c.files, true);
    ZMRELEASE();
  }
}

TEST(ZmLrzsz, OurSenderToRz) {
  const std::string rz = xfer_test::FindProgram("rz");
  XFER_REQUIRE_PROGRAM(!rz.empty(), "lrzsz's rz");
  const Case cases[] = {
      {"plain batch", {}, {}, kSizes},
      {"16 MiB", {}, {}, kLarge},
      {"rz escapes all controls", {"-e"}, {}, kSmall},
      {"rz buffers", {"-B", "4096"}, {}, kSmall},
      // rz damages what it receives now and then: our sender goes back to
      // each ZRPOS it sends.
      {"rz finds errors", {"--errors", "30000"}, {}, kSmall},
      {"our window", {}, {{ZM_SET_WINDOW, 4096}}, kSmall},
      {"our escaping", {}, {{ZM_SET_ESCCTL, 1}}, kSmall},
      {"our crc-16", {}, {{ZM_SET_CRC32, 0}}, kSmall},
      {"our small subpackets", {}, {{ZM_SET_SUBPACKET, 128}}, kSmall},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir from, to;
    MakeFiles(from, c.files);
    std::vector<std::string> argv = {rz, "-q"};
    argv.insert(argv.end(), c.peerOptions.begin(), c.peerOptions.end());
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(Begin(peer, argv, to.Path(), c.settings));
    ASSERT_NO_FATAL_FAILURE(Send(from, c.files.names));
    const std::string log = Finish(peer, "rz");
    ExpectSame(from, to, c.files, true);
    if (!c.peerOptions.empty() && c.peerOptions[0] == "--errors") {
      EXPECT_GE(ZMGETPARAMETER(kPort, ZM_QUERY_RESTARTS), 2) << log;
    }
    ZMRELEASE();
  }
}

// sz answers our ZCRC: a matching NAME.part goes on from its length, a
// differing one starts over; both end byte-exact.
TEST(ZmLrzsz, SzAnswersOurResume) {
  const std::string sz = xfer_test::FindProgram("sz");
  XFER_REQUIRE_PROGRAM(!sz.empty(), "lrzsz's sz");
  for (bool same : {true, false}) {
    SCOPED_TRACE(same ? "matching part" : "differing part");
    TempDir from, to;
    const Bytes source = Pattern(300000);
    ASSERT_TRUE(xfer_test::WriteFileBytes(from.File("f.bin"), source));
    Bytes part(source.begin(), source.begin() + 120000);
    if (!same) part[60000] ^= 1;
    ASSERT_TRUE(xfer_test::WriteFileBytes(to.File("f.bin.part"), part));
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(Begin(peer, {sz, "-q", "f.bin"}, from.Path(), {{ZM_SET_RESUME, 1}}));
    ASSERT_NO_FATAL_FAILURE(Receive(to));
    Finish(peer, "sz");
    ExpectFile(to, "f.bin", source);
    EXPECT_EQ(ZMGETPARAMETER(kPort, ZM_QUERY_RESUMED_BYTES), same ? 120000 : 0);
    EXPECT_EQ(ZMGETPARAMETER(kPort, ZM_QUERY_TOTAL_BYTES), same ? 180000 : 300000);
    ZMRELEASE();
  }
}

struct Damage {
  const char *name;
  LineDamage damage;
};

// One file of 200000 bytes through each damage of cases, our end sending
// to rz (weSend) or receiving from sz, with a short timeout: both ends
// recover and the file arrives byte-exact.
void ExpectDamageRepaired(bool weSend, const std::vector<Damage> &cases) {
  const std::string peerName = weSend ? "rz" : "sz";
  const std::string program = xfer_test::FindProgram(peerName);
  XFER_REQUIRE_PROGRAM(!program.empty(), "lrzsz's " + peerName);
  for (const Damage &d : cases) {
    SCOPED_TRACE(d.name);
    TempDir from, to;
    const Bytes source = Pattern(200000);
    ASSERT_TRUE(xfer_test::WriteFileBytes(from.File("f.bin"), source));
    PeerProcess peer;
    const std::vector<Setting> settings = {{ZM_SET_TIMEOUT, 1000}};
    if (weSend) {
      ASSERT_NO_FATAL_FAILURE(Begin(peer, {program, "-q"}, to.Path(), settings, &d.damage));
      ASSERT_NO_FATAL_FAILURE(Send(from, {"f.bin"}));
    } else {
      ASSERT_NO_FATAL_FAILURE(
          Begin(peer, {program, "-q", "f.bin"}, from.Path(), settings, &d.damage));
      ASSERT_NO_FATAL_FAILURE(Receive(to));
    }
    Finish(peer, peerName.c_str());
    ExpectFile(to, "f.bin", source);
    ZMRELEASE();
  }
}

// A relay that flips or drops one byte of either direction: in sz's first
// headers or its ZFILE, in the data, in the ZRPOS we answer damage with,
// in our ZRINITs. Both ends recover and the file arrives byte-exact.
TEST(ZmLrzsz, DamageOnTheWayIsRepairedWithSz) {
  // Offsets from sz: "rz\r" and ZRQINIT (0..23), then ZFILE and its
  // subpacket, ZDATA and the data. From us: ZRINIT (0..20, maybe twice),
  // ZRPOS 0, then the ZRPOS that answers the damage in the data.
  ExpectDamageRepaired(false, {
                                  {"sz's ZFILE header flipped", {false, 28, false}},
                                  {"sz's ZFILE subpacket flipped", {false, 40, false}},
                                  {"data flipped", {false, 30000, false}},
                                  {"data dropped", {false, 30000, true}},
                                  {"our ZRINIT flipped", {true, 10, false}},
                                  {"our ZRPOS 0 dropped", {true, 50, true}},
                              });
}

// The same towards rz: damage in our headers and data, and in rz's ZRPOS.
TEST(ZmLrzsz, DamageOnTheWayIsRepairedWithRz) {
  ExpectDamageRepaired(true, {
                                 {"our ZFILE header flipped", {true, 28, false}},
                                 {"our ZFILE subpacket flipped", {true, 40, false}},
                                 {"data flipped", {true, 30000, false}},
                                 {"data dropped", {true, 30000, true}},
                                 {"rz's ZRINIT flipped", {false, 10, false}},
                                 {"rz's ZRPOS flipped", {false, 30, false}},
                             });
}

}  // namespace
