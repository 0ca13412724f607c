// Fuzz target: random sequences of entry-point calls with random arguments
// across the three libraries (portsvc on simulated cables, blkxfer,
// plnxfer), in any order: calls out of turn, ports out of range, odd sizes
// and null buffers, transfers started, driven, aborted and replaced.
//
// Findings besides the sanitizers':
// - a call writes into a buffer no further than the size it was given, and
//   where it promises a text, the text ends within it;
// - files appear only in the receive folder and the current folder, as
//   regular files; nothing else under the scratch folder changes;
// - after BLKRELEASE, PLNABORT and closing the ports no descriptor is open.
#include <blkxfer.h>
#include <plnxfer.h>
#include <portsvc.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_scratch.h"
#include "fuzz_setup.h"

namespace {

// Equal to the largest entry of kSizes, so a call that keeps to the size it is given stays inside
// the buffer.
constexpr size_t kBuf = 300;
// Not zero, so that a stray NUL written past the size shows up as well.
constexpr uint8_t kCanary = 0xAA;
// Bounds the time that one long input can take; a shorter input ends the run when its bytes are
// used up.
constexpr int kMaxOps = 3000;

const char *const kDevices[] = {
    "sim://api",
    "sim://api?latency=2",
    "sim://api2?flip=0.01&seed=3",
    "sim://api2?rxq=64",
    "sim://api?at=3:cut",
    "sim://api3?drop=0.5&dup=0.5",
    "sim://api?bogus=1",
    "sim://",
    "sim://api?flip=2",
};
const int32_t kBauds[] = {0, 9600, 115200, -1};
// Sizes around the edges: negative, zero, room for the NUL alone, and 81, the line size that Reset
// reads messages with.
const int16_t kSizes[] = {-1, 0, 1, 2, 5, 64, 81, 96, 300};

class ApiRun {
 public:
  explicit ApiRun(fuzz::Input &in) : in_(in) {}

  void Run() {
    fuzz::Scratch &s = fuzz::Scratch::Get();
    Reset();
    s.Clear();
    fuzz::WriteFileBytes(s.Src() + "/a.txt", std::vector<uint8_t>(300, 'a'));
    fuzz::WriteFileBytes(s.Src() + "/b.bin", std::vector<uint8_t>(2000, 0x18));
    fuzz::WriteFileBytes(s.Src() + "/empty", {});
    const size_t fds = fuzz::OpenDescriptors();
    for (int op = 0; op < kMaxOps && !in_.Empty(); ++op) Call(in_.Byte());
    Reset();
    fuzz::CheckLeftovers(fds, "the last call");
  }

 private:
  // Everything back to a known state, so that one input replays alike.
  static void Reset() {
    // Both engines stop before the ports they may be using are closed.
    BLKRELEASE();
    PLNABORT();
    for (int16_t p = 0; p < 4; ++p) PortClose(p);
    PLNINIT(0, PORTSVC_RX_QUEUE_SIZE, 0);
    char line[81];
    // Reads out the waiting messages until the answer is no longer 1, so that none from this input
    // turns up in the next.
    while (PLNGETMESSAGE(line, sizeof line) == 1) {
    }
    // The settings are library-wide and outlive an input; the port argument 0 has no effect on
    // them.
    BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, 4);
    BLKSETPARAMETER(0, BLK_SET_PAD_CHAR, 0x1A);
    BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, 60);
    BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 1000);
    BLKSETPARAMETER(0, BLK_SET_MAX_BURST, 1023);
    BLKSETPARAMETER(0, BLK_SET_BURST_SLEEP, 0);
    BLKDEBUG(0);
    PortClockSimulate(1000);
  }

  // Bytes below 200 give ports 0 to 3, about 78 percent of the draws, so that most calls get past
  // the port check. The rest give -28 (byte 200) to 27 (byte 255).
  int16_t Port() {
    const uint8_t b = in_.Byte();
    return b < 200 ? static_cast<int16_t>(b % 4) : static_cast<int16_t>(b - 228);
  }
  // Covers the whole signed range: 0xFFFF becomes -1.
  int16_t Raw16() { return static_cast<int16_t>(in_.U16()); }
  int16_t Size() { return in_.Pick(kSizes); }

  // The buffer for an out-text: all canary bytes, or null.
  char *Buffer(bool mayBeNull = true) {
    // Refilled for each call, so a mark left by an earlier call is not blamed on this one. About
    // one draw in eight then answers null instead.
    std::memset(buf_, kCanary, sizeof buf_);
    return mayBeNull && in_.Byte() % 8 == 0 ? nullptr : buf_;
  }
  // Nothing was written past size; where a text is promised (text), it
  // ends within size.
  void CheckBuffer(const char *b, int16_t size, bool text, const char *call) const {
    if (b == nullptr) return;
    // A negative size counts as 0: the whole buffer must be untouched.
    const size_t n = size < 0 ? 0 : static_cast<size_t>(size);
    // With size 300 the loop has nothing to look at, and an overrun is left to the sanitizers.
    for (size_t i = n; i < sizeof buf_; ++i)
      if (static_cast<uint8_t>(buf_[i]) != kCanary)
        fuzz::Fail(std::string(call) + " wrote past the size it was given");
    // A size of 0 has no room even for the NUL, so no text is expected there.
    if (text && n > 0 && std::memchr(buf_, 0, n) == nullptr)
      fuzz::Fail(std::string(call) + " left no NUL within the size");
  }

  std::string SendName() {
    const fuzz::Scratch &s = fuzz::Scratch::Get();
    // The cases mix files that exist, a list of three, empty names in a list, and lengths on
    // either side of a 1024-byte buffer: 1023 characters fit with their NUL, 1024 do not.
    switch (in_.Byte() % 9) {
      case 0:
        return s.Src() + "/a.txt";
      case 1:
        return s.Src() + "/b.bin";
      case 2:
        return s.Src() + "/empty";
      case 3:
        return s.Src() + "/a.txt," + s.Src() + "/b.bin," + s.Src() + "/empty";
      case 4:
        return ",," + s.Src() + "/";
      case 5:
        return std::string(1023, 'x');
      case 6:
        return std::string(1024, 'y');
      case 7:
        return "";
      default: {
        std::string raw;
        for (uint8_t n = in_.Byte() % 40; n > 0; --n) raw.push_back(static_cast<char>(in_.Byte()));
        // c_str() cuts the random bytes at their first NUL, as a C caller's string would end. The
        // prefix makes the path start in the source folder.
        return s.Src() + "/" + raw.c_str();  // up to its first NUL
      }
    }
  }

  // Names a receive may be given: the host's own choice, kept inside the
  // scratch folders.
  std::string ReceiveName() {
    // Fixed names only, unlike SendName: a receive creates its file, and random bytes could name a
    // place outside the scratch folders.
    const fuzz::Scratch &s = fuzz::Scratch::Get();
    switch (in_.Byte() % 8) {
      case 0:
        return "got.bin";
      case 1:
        return s.Recv() + "/abs.bin";
      case 2:
        return " x";
      case 3:
        return "*";
      case 4:
        return "nodir/x.bin";
      case 5:
        return std::string(70, 'n');
      case 6:
        return std::string(1024, 'z');
      default:
        return "";
    }
  }

  std::string Folder() {
    const fuzz::Scratch &s = fuzz::Scratch::Get();
    switch (in_.Byte() % 5) {
      case 0:
        return s.Recv();
      case 1:
        return s.Root() + "/missing";
      case 2:
        return s.Recv() + "/trap";
      case 3:
        // An existing file where a folder is expected.
        return s.Src() + "/a.txt";
      default:
        return "";
    }
  }

  std::string CaptureName() {
    // Fixed names here too, since a capture also creates a file.
    const fuzz::Scratch &s = fuzz::Scratch::Get();
    switch (in_.Byte() % 5) {
      case 0:
        return s.Recv() + "/cap.txt";
      case 1:
        return "cap.txt";
      case 2:
        return s.Root() + "/missing/cap.txt";
      case 3:
        return std::string(1100, 'c');
      default:
        return "";
    }
  }

  // Cases 0 to 30 are listed and the default takes the one value left, 31. Renumbering the cases
  // changes what a saved input does.
  void Call(uint8_t op) {
    switch (op % 32) {
      case 0: {
        const int16_t p = Port();
        PortOpen(p, in_.Pick(kDevices), in_.Pick(kBauds));
        return;
      }
      case 1:
        PortClose(Port());
        return;
      case 2:
        PortGetByte(Port());
        return;
      case 3: {
        const int16_t p = Port();
        char *b = Buffer();
        const int16_t n = Size();
        PortReadBlock(p, reinterpret_cast<uint8_t *>(b), n);
        CheckBuffer(b, n, false, "PortReadBlock");
        return;
      }
      case 4: {
        const int16_t p = Port();
        PortPutByte(p, Raw16());
        return;
      }
      case 5: {
        const int16_t p = Port();
        const std::vector<uint8_t> bytes = in_.Bytes(in_.Byte());
        // Three times in four the size is the true one; otherwise it comes from kSizes and may
        // disagree with the data.
        const int16_t n = in_.Byte() % 4 == 0 ? Size() : static_cast<int16_t>(bytes.size());
        // A size larger than the data goes with a null pointer. Passing the short vector would
        // make the library read past its end, an error of this test and not of the library. Ten
        // bytes with size 64 pass null; with size -1 they pass the data.
        PortWriteBlock(p, n <= static_cast<int16_t>(bytes.size()) ? bytes.data() : nullptr, n);
        return;
      }
      case 6: {
        const int16_t p = Port();
        switch (in_.Byte() % 5) {
          case 0:
            PortRxClear(p);
            return;
          case 1:
            PortTxClear(p);
            return;
          case 2:
            PortRxCount(p);
            return;
          case 3:
            PortTxCount(p);
            return;
          default:
            PortSendReady(p);
            return;
        }
      }
      case 7:
        // Gives -2 to 57, so negative waits are tried as well.
        PortWait(static_cast<int32_t>(in_.Byte() % 60) - 2);
        return;
      case 8:
        PortClockAdvance(in_.U16() % 5000);
        return;
      case 9: {
        const int16_t p = Port();
        switch (in_.Byte() % 4) {
          case 0:
            PortSimSetReady(p, Raw16());
            return;
          case 1:
            PortSimCut(p);
            return;
          case 2: {
            static const char *const kRates[] = {
                "",          "flip=0.01", "drop=0.5&dup=0.1", "burst=0.2&burstlen=40",
                "latency=3", "flip=7"};
            // The 6 must match the number of entries in kRates.
            PortSimSetFaults(p, kRates[in_.Byte() % 6]);
            return;
          }
          default: {
            PortSimStats st;
            PortSimGetStats(p, &st);
            return;
          }
        }
      }
      case 10: {
        const int16_t p = Port();
        char *b = Buffer();
        const int16_t n = Size();
        // A negative answer promises no text, so the buffer is checked only when the answer is 0
        // or more.
        if (PortErrorText(p, b, n) >= 0) CheckBuffer(b, n, true, "PortErrorText");
        return;
      }
      case 11: {
        // Drawn in a statement of its own, because C++ leaves the order in which arguments are
        // evaluated open and the two ports must come from the input in a fixed order.
        const int16_t first = Port();
        BLKACQUIRE(first, Port());
        return;
      }
      case 12:
        BLKRELEASE();
        return;
      case 13:
        BLKDEBUG(Raw16());
        return;
      case 14: {
        const int16_t p = Port();
        char *b = Buffer();
        const int16_t n = Size();
        const int16_t r = BLKGETFILENAME(p, b, n);
        // No NUL is demanded here, because a name may fill the buffer completely. The next test
        // covers the names that leave room: for answer r below n, b[r] must be the NUL.
        CheckBuffer(b, n, false, "BLKGETFILENAME");
        if (b != nullptr && r >= 0 && r < n && b[r] != '\0')
          fuzz::Fail("BLKGETFILENAME's name does not end where its length says");
        return;
      }
      case 15: {
        const int16_t p = Port();
        BLKGETPARAMETER(p, static_cast<int16_t>(in_.Byte() % 20) - 2);
        return;
      }
      case 16: {
        const int16_t p = Port();
        // Types 50 to 59.
        const int16_t type = static_cast<int16_t>(50 + in_.Byte() % 10);
        BLKSETPARAMETER(p, type, Raw16());
        return;
      }
      case 17: {
        const int16_t p = Port();
        const bool null = in_.Byte() % 4 == 0;
        // The string from Folder() lives until the call returns. A library that kept the pointer
        // instead of a copy would later read freed memory, which the sanitizers report.
        BLKSETDIRECTORY(p, null ? nullptr : Folder().c_str());
        return;
      }
      case 18: {
        // Gives -330 to -291: the library's own codes, -300 to -320, and some beyond each end.
        const int16_t code = static_cast<int16_t>(-330 + in_.Byte() % 40);
        char *b = Buffer();
        const int16_t n = Size();
        BLKSTATUSTEXT(in_.Byte() % 8 == 0 ? Raw16() : code, b, n);
        CheckBuffer(b, n, true, "BLKSTATUSTEXT");
        return;
      }
      case 19: {
        const int16_t p = Port();
        char *b = Buffer();
        const int16_t n = Size();
        if (BLKGETMESSAGE(p, b, n) >= 0) CheckBuffer(b, n, true, "BLKGETMESSAGE");
        return;
      }
      case 20:
        BLKABORT(Port());
        return;
      case 21: {
        const int16_t p = Port();
        // Runs 1 to 64 steps. The driver runs one state per call, so single steps would rarely
        // carry a transfer far within one input.
        for (int n = 1 + in_.Byte() % 64; n > 0; --n) BLKDRIVER(p);
        return;
      }
      case 22: {
        const int16_t p = Port();
        const std::string name = SendName();
        const uint8_t flags = in_.Byte();
        // The name is drawn even when bit 2 of the flags replaces it with null, so the flags do
        // not change how many bytes are used.
        BLKSTARTTX(p, flags & 4 ? nullptr : name.c_str(), flags & 1, flags & 2 ? 1 : 0);
        return;
      }
      case 23: {
        const int16_t p = Port();
        const std::string name = ReceiveName();
        const uint8_t flags = in_.Byte();
        // When it is set, the last argument gets the whole flags byte, so it arrives as varied
        // non-zero values and not just as 1.
        BLKSTARTRX(p, flags & 4 ? nullptr : name.c_str(), flags & 1 ? 'C' : 0x15,
                   flags & 2 ? static_cast<int16_t>(flags) : 0);
        return;
      }
      case 24: {
        const int16_t p = Port();
        const int16_t sizes[] = {PORTSVC_RX_QUEUE_SIZE, 128, 0, -5, 64};
        PLNINIT(p, in_.Pick(sizes), in_.Byte() & 1);
        return;
      }
      case 25: {
        const std::string name = SendName();
        PLNSTARTTX(name.c_str(), static_cast<int16_t>(in_.Byte() % 4), in_.Byte(), in_.Byte() & 1);
        return;
      }
      case 26: {
        const std::string name = CaptureName();
        PLNSTARTRX(name.c_str(), in_.Byte(), static_cast<int16_t>(in_.Byte() % 3),
                   static_cast<int16_t>(in_.Byte() % 3), in_.Byte() & 1);
        return;
      }
      case 27:
        for (int n = 1 + in_.Byte() % 64; n > 0; --n) PLNDRIVER();
        return;
      case 28:
        PLNGETPARAMETER(static_cast<int16_t>(in_.Byte() % 6) - 1);
        return;
      case 29: {
        char *b = Buffer();
        const int16_t n = Size();
        const int16_t r = PLNGETFILENAME(b, n);
        CheckBuffer(b, n, false, "PLNGETFILENAME");
        if (b != nullptr && r >= 0 && r < n && b[r] != '\0')
          fuzz::Fail("PLNGETFILENAME's name does not end where its length says");
        return;
      }
      case 30: {
        char *b = Buffer();
        const int16_t n = Size();
        // The call stands first in the condition and so runs for every size. A complete text is
        // demanded only from 81 bytes up; the check after it, for writes past the size, applies
        // whatever the answer.
        if (PLNGETMESSAGE(b, n) == 1 && n >= 81) CheckBuffer(b, n, true, "PLNGETMESSAGE");
        CheckBuffer(b, n, false, "PLNGETMESSAGE");
        return;
      }
      default:
        PLNABORT();
        return;
    }
  }

  fuzz::Input &in_;
  // One buffer for all calls: each Buffer() overwrites it, so a result must be checked before the
  // next draw.
  char buf_[kBuf];
};

}  // namespace

// Called by libFuzzer once per input in the same process. The libraries keep their state between
// inputs, which is why a run begins and ends with Reset.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  ApiRun(in).Run();
  return 0;
}
