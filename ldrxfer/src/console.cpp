#include "console.h"

#include <vector>

#include "blkxfer.h"
#include "portsvc.h"

namespace ldr {
namespace {

constexpr int kReadBudget = 512;      // bytes per call
constexpr size_t kLongestLine = 512;  // a longer line keeps its start
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

void Keep(LoadControl &lc, const std::string &line) {
  if (line.empty() || lc.lines.size() >= LDR_MAX_LINES) return;
  lc.lines.push_back({lc.step, line});
}

bool Write(int16_t port, LoadControl &lc, const uint8_t *data, size_t count) {
  while (count > 0) {
    const auto piece = static_cast<int16_t>(count > INT16_MAX ? INT16_MAX : count);
    const int16_t r = PortWriteBlock(port, data, piece);
    if (r < 0) {
      lc.portCode = r;
      return false;
    }
    data += piece;
    count -= static_cast<size_t>(piece);
  }
  return true;
}

}  // namespace

ConsoleEvent ReadConsole(int16_t port, LoadControl &lc, std::string &line) {
  for (int taken = 0; taken < kReadBudget; ++taken) {
    const int16_t b = PortGetByte(port);
    if (b == PORT_NO_DATA) return ConsoleEvent::kNothing;
    if (b < 0) {
      lc.portCode = b;
      return ConsoleEvent::kFailed;
    }
    lc.lastByteTick = PortTickCount();
    const auto c = static_cast<unsigned char>(b);
    if (c == '\n') {
      line = lc.partial;
      lc.partial.clear();
      ++lc.linesSinceTyped;
      Keep(lc, line);
      return ConsoleEvent::kLine;
    }
    if ((c < kFirstPrintable && c != '\t') || c == kDelete) continue;
    if (lc.partial.size() < kLongestLine) lc.partial.push_back(static_cast<char>(c));
  }
  return ConsoleEvent::kNothing;
}

bool PromptAnswered(const LoadControl &lc) {
  return lc.linesSinceTyped > 0 && lc.partial == PromptOf(lc);
}

bool PromptSettled(const LoadControl &lc, uint32_t now) {
  return lc.partial == PromptOf(lc) && now - lc.lastByteTick >= kSettleMs;
}

uint32_t SettleTick(const LoadControl &lc) { return lc.lastByteTick + kSettleMs; }

bool TypeKeys(int16_t port, LoadControl &lc, const std::string &text) {
  lc.linesSinceTyped = 0;
  lc.lastByteTick = PortTickCount();
  return Write(port, lc, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

bool TypeCommand(int16_t port, LoadControl &lc, const std::string &command) {
  return TypeKeys(port, lc, command + RowOf(lc).lineEnd);
}

bool SendCans(int16_t port, LoadControl &lc, int32_t count) {
  PortTxClear(port);
  const std::vector<uint8_t> cans(static_cast<size_t>(count), static_cast<uint8_t>(BLK_CAN));
  return Write(port, lc, cans.data(), cans.size());
}

}  // namespace ldr
