// The block protocol's wire format, written down once more for the
// reference peers (reference_sender.h, reference_receiver.h) from the
// protocol alone, apart from the engine's own code: a misreading in the
// engine then shows up as a disagreement with these peers.
//
// A block on the wire: lead byte (SOH: 128 data bytes, STX: 1024), block
// number (low 8 bits of the count), 255 minus that number, the data, then
// the check value over the data alone: one byte (the sum modulo 256) when
// the receiver asked with NAK, otherwise the CRC-16 (polynomial 0x1021,
// start 0, high byte first) when it asked with 'C'.
#ifndef XFER_TESTS_SUPPORT_REFERENCE_WIRE_H
#define XFER_TESTS_SUPPORT_REFERENCE_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace refpeer {

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18,
                  kCrcStart = 'C';

// One file as a peer holds it: in memory, no file system.
struct RefFile {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Results of a reference peer.
constexpr int kRefRunning = 1;
constexpr int kRefOk = 0;
constexpr int kRefCancelled = -1;  // the other end sent CAN
constexpr int kRefTimedOut = -2;   // the other end fell silent for too long
constexpr int kRefRetries = -3;    // too many refused blocks or unanswered EOTs
constexpr int kRefProtocol = -4;   // a block out of sequence, or a malformed header
constexpr int kRefLine = -5;       // the port failed

// The filler of a last block that the data does not fill (^Z).
constexpr uint8_t kPad = 0x1A;

// The CRC-16 of crc's data followed by byte, bit by bit, high bit first:
// the reference that the engine's table and the tests' checks agree with.
inline uint16_t Crc16Update(uint16_t crc, uint8_t byte) {
  crc = static_cast<uint16_t>(crc ^ (byte << 8));
  for (int bit = 0; bit < 8; ++bit)
    crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                              : static_cast<uint16_t>(crc << 1);
  return crc;
}

inline uint16_t Crc16(const uint8_t *data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = Crc16Update(crc, data[i]);
  return crc;
}

// What a receiver that learns no size keeps of a file: its bytes, then
// filler to the end of the last 128-byte block.
inline std::vector<uint8_t> PadTo128(std::vector<uint8_t> bytes, uint8_t pad = kPad) {
  bytes.resize((bytes.size() + 127) / 128 * 128, pad);
  return bytes;
}

inline uint8_t Checksum(const uint8_t *data, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += data[i];
  return static_cast<uint8_t>(sum & 0xFF);
}

// The whole block as it goes on the wire.
inline std::vector<uint8_t> FrameBlock(uint8_t number, const std::vector<uint8_t> &data, bool crc) {
  std::vector<uint8_t> out;
  out.reserve(data.size() + 5);
  out.push_back(data.size() == 1024 ? kStx : kSoh);
  out.push_back(number);
  out.push_back(static_cast<uint8_t>(255 - number));
  out.insert(out.end(), data.begin(), data.end());
  if (crc) {
    const uint16_t c = Crc16(data.data(), data.size());
    out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(static_cast<uint8_t>(c & 0xFF));
  } else {
    out.push_back(Checksum(data.data(), data.size()));
  }
  return out;
}

}  // namespace refpeer

#endif
