// Writes the seed corpus: for each target a few inputs that run whole
// transfers in its main modes, so that fuzzing starts from working
// exchanges rather than from nothing. Blocks are framed with the reference
// wire format of tests/support, apart from the engine.
//
//   fuzz_seed_corpus OUT      writes OUT/<target>/<n>
//
// fuzz/make_seeds.sh names them by their SHA-1 and puts them in
// fuzz/corpus/<target>/.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "reference_wire.h"
#include "test_files.h"  // PatternBytes

namespace {

using Bytes = std::vector<uint8_t>;
using fuzz::ScriptWriter;

std::string g_out;

void Emit(const std::string &target, const Bytes &bytes) {
  static int serial = 0;
  const std::string dir = g_out + "/" + target;
  ::mkdir(dir.c_str(), 0755);
  std::ofstream f(dir + "/" + std::to_string(++serial), std::ios::binary);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes Header(const std::string &name, size_t size) {
  Bytes h(128, 0);
  const std::string text = name + std::string(1, '\0') + std::to_string(size);
  std::copy(text.begin(), text.end(), h.begin());
  return h;
}

// The blocks of one file: 1024 bytes while that many remain (with oneK),
// then 128, the last filled with 0x1A.
std::vector<Bytes> DataBlocks(const Bytes &file, bool oneK) {
  std::vector<Bytes> blocks;
  for (size_t at = 0; at < file.size();) {
    const size_t size = oneK && file.size() - at >= 1024 ? 1024 : 128;
    Bytes b(size, 0x1A);
    for (size_t i = 0; i < size && at + i < file.size(); ++i) b[i] = file[at + i];
    blocks.push_back(b);
    at += size;
  }
  return blocks;
}

// The receiver target: the mode bytes, then a sender's side of a whole
// transfer, each block after the receiver had time to ask for it.
void ReceiverSeeds() {
  struct Case {
    bool crc, batch, oneK;
  } cases[] = {{false, false, false},
               {true, false, false},
               {true, false, true},
               {true, true, false},
               {false, true, true}};
  for (const Case &c : cases) {
    ScriptWriter w;
    // CRC or checksum, batch, named in single-file mode; TimeUnit 100 ms,
    // WaitFactor 4; 1 ms rounds of 2 calls, the clock about to wrap.
    w.Raw({static_cast<uint8_t>((c.crc ? 1 : 0) | (c.batch ? 2 : 4)), 0x0E, 0x44});
    w.Wait(6);
    const std::vector<Bytes> files = {xfer_test::PatternBytes(300, 1),
                                      xfer_test::PatternBytes(1100, 2)};
    // Single-file mode: the short file, or with 1024-byte blocks the long one.
    const size_t first = c.batch || !c.oneK ? 0 : 1;
    const size_t end = c.batch ? files.size() : first + 1;
    for (size_t f = first; f < end; ++f) {
      uint8_t number = 1;
      if (c.batch) {
        w.Send(refpeer::FrameBlock(0, Header("s" + std::to_string(f) + ".txt", files[f].size()),
                                   c.crc));
        w.Wait(6);
      }
      for (const Bytes &b : DataBlocks(files[f], c.oneK)) {
        w.Send(refpeer::FrameBlock(number++, b, c.crc));
        w.Wait(4);
      }
      w.Send({refpeer::kEot});
      w.Wait(8);
    }
    if (c.batch) w.Send(refpeer::FrameBlock(0, Bytes(128, 0), c.crc));
    w.Wait(4);
    Emit("receiver", w.Bytes());
  }
}

// The sender target: the mode bytes and one size byte per file, then a
// receiver's side: the start character, an ACK for each block and EOT.
void SenderSeeds() {
  struct Case {
    bool oneK, batch, crc;
    std::vector<uint8_t> sizes;  // size bytes (kSizes index 4: 129, 7: 1025, 9: 3000)
  } cases[] = {{false, false, true, {4}},
               {false, false, false, {9}},
               {true, false, true, {7}},
               {false, true, true, {4, 0}},
               {true, true, false, {7}}};
  const size_t sizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 2048, 3000};
  for (const Case &c : cases) {
    ScriptWriter w;
    // TimeUnit 30 ms, start-up 1 s, 1 ms rounds of 2 calls; MaxBurst 1023;
    // pad 0x1A.
    w.Raw({static_cast<uint8_t>((c.oneK ? 1 : 0) | (c.batch ? 2 : 0) | (c.sizes.size() << 2)), 0x41,
           0x00, 0x1A});
    for (uint8_t s : c.sizes) w.Raw({s});
    const uint8_t start = c.crc ? 'C' : refpeer::kNak;
    auto ack = [&](int n) {
      for (int i = 0; i < n; ++i) {
        w.Wait(20);
        w.Send({refpeer::kAck});
      }
    };
    w.Send({start});
    for (uint8_t s : c.sizes) {
      const size_t size = sizes[s];
      if (c.batch) {
        ack(1);  // the header
        w.Wait(5);
        w.Send({start});
      }
      const size_t blocks = c.oneK ? size / 1024 + (size % 1024 + 127) / 128 : (size + 127) / 128;
      ack(static_cast<int>(blocks) + 1);  // the blocks and the EOT
      if (c.batch) {
        w.Wait(5);
        w.Send({start});
      }
    }
    if (c.batch) ack(1);  // the end of the batch
    w.Wait(10);
    Emit("sender", w.Bytes());
  }
}

// The pair target: clean and slightly faulty cables in the main modes.
void PairSeeds() {
  // mode, timing, sending, host, line, seed (2), faults to the receiver,
  // faults to the sender, scripted faults, file size bytes.
  Emit("pair", {0x00, 0x0E, 0x80, 0x44, 0x00, 1, 0, 0x00, 0x00, 0x00, 4});
  Emit("pair", {0x04, 0x0E, 0x80, 0x44, 0x00, 2, 0, 0x00, 0x00, 0x00, 9});
  Emit("pair", {0x01, 0x0E, 0x80, 0x44, 0x05, 3, 0, 0x00, 0x00, 0x00, 7});
  Emit("pair", {0x13, 0x0E, 0x80, 0x44, 0x00, 4, 0, 0x00, 0x00, 0x00, 4, 0});
  // Flips and drops towards the receiver, duplicates towards the sender, a
  // scripted flip, a hold of the receiver's replies and a late host.
  Emit("pair", {0x0B, 0x0E, 0x80, 0x44, 0x06, 5,    0,    0x03, 130,  150,  0x04, 120,  1,   0x00,
                0xC8, 0x00, 0x40, 7,    0x20, 0x00, 0x00, 0x40, 0x00, 0x09, 0x80, 0x00, 0x00});
}

// The plain target: sends with and without flow control, captures ended by
// the end byte, by CAN and by silence.
void PlainSeeds() {
  {
    ScriptWriter w;
    w.Raw({0x01, 0x04, 0x01, 0x00, 0x04, 7});  // send 1024 bytes, end byte EOT, 32 ms pauses
    w.Wait(400);
    Emit("plain", w.Bytes());
  }
  {
    ScriptWriter w;
    w.Raw({0x03, 0x00, 0x00, 0xD0, 0x07, 3});  // send with XON/XOFF
    w.Wait(3);
    w.Send({0x13});
    w.Wait(20);
    w.Send({0x11});
    w.Wait(100);
    Emit("plain", w.Bytes());
  }
  const std::string text = "line one\r\nline two\r\n";
  {
    ScriptWriter w;
    w.Raw({0x04, 0x1A, 0x05});  // capture with echo, end byte 0x1A, 1 s waits
    w.Wait(3);
    w.Send(Bytes(text.begin(), text.end()));
    w.Wait(5);
    w.Send({0x1A});
    w.Wait(5);
    Emit("plain", w.Bytes());
  }
  {
    ScriptWriter w;
    w.Raw({0x0A, 0x00, 0x05});  // capture with flow control into a 1024-byte queue
    w.Send(Bytes(2000, 'x'));
    w.Wait(50);
    w.Send({refpeer::kCan});
    Emit("plain", w.Bytes());
  }
  {
    ScriptWriter w;
    w.Raw({0x00, 0x04, 0x05});  // capture ended by silence
    w.Send(Bytes(text.begin(), text.end()));
    w.Wait(1500);
    Emit("plain", w.Bytes());
  }
}

// The api target: a cable, a receive and a send driven in turn, the
// messages and queries read, a plain-text capture.
void ApiSeeds() {
  ScriptWriter w;
  w.Raw({0, 0, 0, 0});   // PortOpen(0, sim://api, 0)
  w.Raw({0, 1, 0, 0});   // PortOpen(1, sim://api, 0)
  w.Raw({11, 0, 1});     // BLKACQUIRE(0, 1)
  w.Raw({17, 0, 1, 0});  // BLKSETDIRECTORY(0, recv)
  w.Raw({23, 0, 0, 1});  // BLKSTARTRX(0, "got.bin", 'C', single)
  w.Raw({22, 1, 0, 0});  // BLKSTARTTX(1, a.txt, 0, single)
  for (int i = 0; i < 30; ++i) {
    w.Raw({21, 0, 8});  // BLKDRIVER(0) x 9
    w.Raw({21, 1, 8});  // BLKDRIVER(1) x 9
    w.Raw({8, 20, 0});  // PortClockAdvance(20)
    w.Raw({6, 0, 3});   // PortTxCount(0)
    w.Raw({6, 1, 3});   // PortTxCount(1)
  }
  w.Raw({19, 0, 1, 6});                   // BLKGETMESSAGE(0, buf, 81)
  w.Raw({15, 0, 2});                      // BLKGETPARAMETER(0, 0)
  w.Raw({24, 0, 0, 0});                   // PLNINIT(0, default queue, no flow)
  w.Raw({26, 0, 4, 1, 1, 1});             // PLNSTARTRX(recv/cap.txt, EOT, 1 s, 1 s, echo)
  w.Raw({5, 1, 4, 'a', 'b', 'c', 4, 1});  // PortWriteBlock(1, "abc\x04")
  w.Raw({27, 10});                        // PLNDRIVER x 11
  w.Raw({30, 1, 6});                      // PLNGETMESSAGE(buf, 81)
  Emit("api", w.Bytes());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  ::mkdir(g_out.c_str(), 0755);
  ReceiverSeeds();
  SenderSeeds();
  PairSeeds();
  PlainSeeds();
  ApiSeeds();
  return 0;
}
