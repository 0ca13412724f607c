// ZDLE encoding: which bytes go out escaped (ZDLE, then the byte XOR 0x40)
// and how an escaped pair reads back. Pure code.
#ifndef ZMXFER_ZDLE_H
#define ZMXFER_ZDLE_H

#include <cstdint>
#include <vector>

namespace zm {

// Appends bytes to a buffer ZDLE-encoded. Always escaped: ZDLE itself, XON
// and XOFF with and without the parity bit, and a CR (either parity)
// right after an '@' (either parity), which some network gear reads as a
// command. With escCtl every control character (0x00..0x1F and
// 0x80..0x9F) is escaped as well.
class Escaper {
 public:
  Escaper() { SetEscCtl(false); }
  explicit Escaper(bool escCtl) { SetEscCtl(escCtl); }
  void SetEscCtl(bool escCtl);
  bool escCtl() const { return escCtl_; }

  void Put(std::vector<uint8_t> &out, uint8_t c) {
    if (escape_[c] || ((c & 0x7F) == 0x0D && (last_ & 0x7F) == '@')) {
      out.push_back(0x18);
      c ^= 0x40;
    }
    out.push_back(c);
    last_ = c;
  }
  void Put(std::vector<uint8_t> &out, const uint8_t *data, int32_t n) {
    for (int32_t i = 0; i < n; ++i) Put(out, data[i]);
  }
  // A byte that goes out as it is (the ZDLE before a subpacket's end) still
  // counts as the last byte sent.
  void PutRaw(std::vector<uint8_t> &out, uint8_t c) {
    out.push_back(c);
    last_ = c;
  }

 private:
  bool escape_[256] = {};
  bool escCtl_ = false;
  uint8_t last_ = 0;
};

// What the byte after a ZDLE stands for.
enum class Escaped : uint8_t {
  kByte,    // a data byte (value set)
  kEnd,     // a subpacket's end (ZCRCE, ZCRCG, ZCRCQ, ZCRCW)
  kInvalid  // nothing that may follow a ZDLE
};
Escaped Unescape(uint8_t afterZdle, uint8_t &value);

}  // namespace zm

#endif
