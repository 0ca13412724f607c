#include "posix_error.h"
#include "sim_cable_end.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>

#include "clock.h"

namespace portsvc {
namespace {

// Open cables by name. A name is taken from the first open of an end until
// both ends are closed.
std::map<std::string, std::shared_ptr<Cable>> &registry() {
  static std::map<std::string, std::shared_ptr<Cable>> cables;
  return cables;
}

bool parseUnsigned(std::string_view text, uint64_t max, uint64_t &out) {
  if (text.empty()) return false;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  out = value;
  return true;
}

bool parseRate(std::string_view text, double &out) {
  if (text.empty() || text.size() > 40) return false;
  const std::string copy(text);
  char *end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !(value >= 0.0 && value <= 1.0)) return false;
  out = value;
  return true;
}

bool parseScripted(std::string_view text, ScriptedFault &out) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t at = 0;
  if (!parseUnsigned(text.substr(0, colon), UINT32_MAX, at)) return false;
  std::string_view kind = text.substr(colon + 1);
  std::string_view value;
  bool hasValue = false;
  if (const size_t second = kind.find(':'); second != std::string_view::npos) {
    value = kind.substr(second + 1);
    kind = kind.substr(0, second);
    hasValue = true;
  }
  out.at = static_cast<uint32_t>(at);
  if (kind == "flip") {
    out.kind = FaultKind::Flip;
    out.value = 0x01;
  } else if (kind == "drop") {
    out.kind = FaultKind::Drop;
  } else if (kind == "dup") {
    out.kind = FaultKind::Dup;
  } else if (kind == "insert") {
    out.kind = FaultKind::Insert;
    out.value = 0x00;
  } else if (kind == "cut") {
    out.kind = FaultKind::Cut;
  } else {
    return false;
  }
  if (hasValue) {
    if (out.kind != FaultKind::Flip && out.kind != FaultKind::Insert) return false;
    uint64_t v = 0;
    if (!parseUnsigned(value, 255, v)) return false;
    if (out.kind == FaultKind::Flip && v == 0) return false;
    out.value = static_cast<uint8_t>(v);
  }
  return true;
}

// One of the fault options (the rates, burstlen, cut and at): false for
// another key or a malformed value.
bool parseFaultOption(std::string_view key, std::string_view value, FaultOptions &f) {
  if (key == "flip") return parseRate(value, f.flip);
  if (key == "drop") return parseRate(value, f.drop);
  if (key == "dup") return parseRate(value, f.dup);
  if (key == "insert") return parseRate(value, f.insert);
  if (key == "burst") return parseRate(value, f.burst);
  uint64_t n = 0;
  if (key == "burstlen") {
    if (!parseUnsigned(value, 65536, n) || n == 0) return false;
    f.burstLen = static_cast<uint32_t>(n);
    return true;
  }
  if (key == "cut") {
    if (!parseUnsigned(value, UINT32_MAX, n)) return false;
    f.cutAt = static_cast<int64_t>(n);
    return true;
  }
  if (key == "at") {
    ScriptedFault sf;
    if (!parseScripted(value, sf) || f.script.size() >= 1024) return false;
    f.script.push_back(sf);
    return true;
  }
  return false;
}

bool isFaultOption(std::string_view key) {
  return key == "flip" || key == "drop" || key == "dup" || key == "insert" || key == "burst" ||
         key == "burstlen" || key == "cut" || key == "at";
}

bool isCableOption(std::string_view key) {
  return isFaultOption(key) || key == "latency" || key == "seed" || key == "rxq";
}

// Splits "key=value&key=value..." and hands each pair to take; false as
// soon as an item has no '=' or take refuses it. why, when given, then
// says what is wrong with the item.
template <class Take>
bool forEachOption(std::string_view query, Take take, std::string *why = nullptr) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (why) *why = "'" + std::string(item) + "': an option is KEY=VALUE";
      return false;
    }
    const std::string_view key = item.substr(0, eq);
    if (!take(key, item.substr(eq + 1))) {
      if (why) {
        *why = isCableOption(key)
                   ? "'" + std::string(item) + "': not a value " + std::string(key) + " takes"
                   : "unknown option '" + std::string(key) + "'";
      }
      return false;
    }
  }
  return true;
}

struct EndOptions {
  uint32_t latency = 0;
  int32_t rxq = PORTSVC_RX_QUEUE_SIZE;
  FaultOptions faults;
};

// Parses "key=value&key=value..."; false on anything it does not know,
// with why saying what.
bool parseOptions(std::string_view query, EndOptions &options, std::string &why) {
  return forEachOption(
      query,
      [&](std::string_view key, std::string_view value) {
        uint64_t n = 0;
        if (key == "latency") {
          if (!parseUnsigned(value, 3600000, n)) return false;
          options.latency = static_cast<uint32_t>(n);
        } else if (key == "seed") {
          if (!parseUnsigned(value, UINT64_MAX, n)) return false;
          options.faults.seed = n;
        } else if (key == "rxq") {
          if (!parseUnsigned(value, PORTSVC_RX_QUEUE_MAX, n) || n < 16) return false;
          options.rxq = static_cast<int32_t>(n);
        } else {
          return parseFaultOption(key, value, options.faults);
        }
        return true;
      },
      &why);
}

constexpr uint64_t kMicrosPerMs = 1000;
// 10 bits a byte: one byte takes kByteUnits / baud microseconds.
constexpr uint64_t kByteUnits = 10 * 1000 * 1000;

// Called before bytes go onto the line at nowUs. A line that fell idle
// starts its next byte now, not when it fell idle. A line that seems busy
// further ahead than what is scheduled on it could fill was set to another
// clock (PortClockSimulate after the open): it starts afresh too.
void settleLine(CableDirection &d, uint64_t nowUs) {
  if (d.baud == 0) return;
  const uint64_t byteUs = kByteUnits / static_cast<uint64_t>(d.baud) + 1;
  const uint64_t scheduled = (d.wire.size() + 1) * byteUs + d.latency * kMicrosPerMs;
  if (d.freeUs < nowUs || (d.freeUs == nowUs && d.freeFraction == 0) ||
      d.freeUs > nowUs + scheduled) {
    d.freeUs = nowUs;
    d.freeFraction = 0;
  }
}

// The first whole microsecond at or after the line's free time.
uint64_t freeCeiling(const CableDirection &d) { return d.freeUs + (d.freeFraction ? 1u : 0u); }

// The far end wakes for a byte at its arrival, or, when more follow it back
// to back, at the end of that run but at most a millisecond later: a host
// then wakes about once a millisecond for a stream, and exactly on time for
// a byte that comes alone (a reply) and for the last byte of a block.
uint64_t wakeFor(const std::deque<WireByte> &wire, uint64_t gapUs) {
  const uint64_t first = wire.front().arrival;
  uint64_t last = first;
  for (const WireByte &w : wire) {
    if (w.arrival > last + gapUs || w.arrival > first + kMicrosPerMs) break;
    last = w.arrival;
  }
  return last;
}

}  // namespace

bool SimCableEnd::transmit(uint8_t byte, uint64_t nowUs) {
  CableDirection &d = outgoing();
  uint64_t start = nowUs;
  uint64_t arrival;
  if (d.baud == 0) {
    arrival = nowUs + d.latency * kMicrosPerMs;
  } else {
    // The fraction counts 1/baud microseconds, so rates that do not divide
    // the bit time stay exact over any number of bytes.
    start = freeCeiling(d);
    d.freeFraction += kByteUnits;
    d.freeUs += d.freeFraction / static_cast<uint64_t>(d.baud);
    d.freeFraction %= static_cast<uint64_t>(d.baud);
    arrival = freeCeiling(d) + d.latency * kMicrosPerMs;
  }
  const FaultOutcome out = d.faults.apply(byte, d.stats);
  if (out.cut) {
    if (start <= nowUs) {
      cut();
    } else {
      d.cutAt = start;
    }
    return false;
  }
  ++d.stats.sent;
  for (size_t i = 0; i < out.count; ++i) d.wire.push_back(WireByte{out.bytes[i], start, arrival});
  return true;
}

bool SimCableEnd::cutDue(uint64_t nowUs) {
  for (const CableDirection &d : cable_->direction)
    if (d.cutAt <= nowUs) cut();
  return cable_->cut;
}

int32_t SimCableEnd::schedule(const uint8_t *bytes, size_t count) {
  CableDirection &d = outgoing();
  const uint64_t now = microsNow();  // once per call, also at baud 0
  if (cutDue(now) || cable_->closed[1 - side_]) return PORT_ERR_HARDWARE;
  // Bytes queued behind a cut to come are lost with it.
  if (d.cutAt != UINT64_MAX) return static_cast<int32_t>(count);
  settleLine(d, now);
  for (size_t i = 0; i < count; ++i) {
    if (!transmit(bytes[i], now)) {
      if (cable_->cut) return i > 0 ? static_cast<int32_t>(i) : PORT_ERR_HARDWARE;
      break;  // the cut comes later; what follows it is lost
    }
  }
  return static_cast<int32_t>(count);
}

int32_t SimCableEnd::readSome(uint8_t *buffer, int32_t max, LineError &) {
  const uint64_t now = microsNow();
  if (cutDue(now)) return PORT_ERR_HARDWARE;
  CableDirection &in = incoming();
  int32_t n = 0;
  while (n < max && !in.wire.empty() && in.wire.front().arrival <= now) {
    buffer[n++] = in.wire.front().byte;
    in.wire.pop_front();
  }
  // The far end has closed and everything it sent has been read.
  if (n == 0 && cable_->closed[1 - side_] && in.wire.empty()) return PORT_ERR_HARDWARE;
  return n;
}

int32_t SimCableEnd::writeSome(const uint8_t *buffer, int32_t count, LineError &) {
  // The wire holds at most as much as a transmit queue: bytes the far end
  // does not read wait in this end's queue, which is bounded too.
  const size_t onWire = outgoing().wire.size();
  if (onWire >= PORTSVC_TX_QUEUE_MAX) return 0;
  const size_t room = PORTSVC_TX_QUEUE_MAX - onWire;
  return schedule(buffer, std::min(static_cast<size_t>(count), room));
}

bool SimCableEnd::takeRestAtClose(const uint8_t *pending, size_t count) {
  if (count > 0) schedule(pending, count);
  return true;
}

size_t SimCableEnd::unsentInLine() {
  const uint64_t now = microsNow();
  if (cutDue(now)) return 0;
  const std::deque<WireByte> &wire = outgoing().wire;
  size_t unsent = 0;
  for (auto it = wire.rbegin(); it != wire.rend() && it->start > now; ++it) ++unsent;
  return unsent;
}

void SimCableEnd::transmitQueueCleared() {
  CableDirection &d = outgoing();
  const uint64_t now = microsNow();
  while (!d.wire.empty() && d.wire.back().start > now) d.wire.pop_back();
  if (d.cutAt > now) d.cutAt = UINT64_MAX;  // the byte that cut it is gone too
  if (d.baud > 0 && d.freeUs > now) {
    // Free when the byte on the line now ends.
    uint64_t end = now;
    if (!d.wire.empty() && d.wire.back().start <= now)
      end = d.wire.back().start + kByteUnits / static_cast<uint64_t>(d.baud);
    d.freeUs = std::max(end, now);
    d.freeFraction = 0;
  }
}

uint64_t SimCableEnd::usUntilEvent(uint64_t nowUs) {
  if (cable_->cut) return UINT64_MAX;
  uint64_t best = UINT64_MAX;
  const CableDirection &in = incoming();
  if (!in.wire.empty()) {
    const uint64_t gap = in.baud > 0 ? kByteUnits / static_cast<uint64_t>(in.baud) + 1 : 0;
    const uint64_t at = wakeFor(in.wire, gap);
    if (at > nowUs) best = at - nowUs;
  }
  for (const CableDirection &d : cable_->direction)
    if (d.cutAt != UINT64_MAX && d.cutAt > nowUs) best = std::min(best, d.cutAt - nowUs);
  return best;
}

bool SimCableEnd::setFaults(const std::string &faultOptions) {
  FaultOptions faults;
  const bool ok = forEachOption(faultOptions, [&](std::string_view key, std::string_view value) {
    return parseFaultOption(key, value, faults);
  });
  if (ok) outgoing().faults.replaceFaults(faults);
  return ok;
}

void SimCableEnd::cut() {
  cable_->cut = true;
  cable_->direction[0].wire.clear();
  cable_->direction[1].wire.clear();
}

PortSimStats SimCableEnd::stats() const {
  PortSimStats s = cable_->direction[side_].stats;
  s.cut = cable_->cut ? 1 : 0;
  return s;
}

void SimCableEnd::close() {
  if (closed_) return;
  closed_ = true;
  cable_->closed[side_] = true;
  const bool done0 = cable_->closed[0] || !cable_->opened[0];
  const bool done1 = cable_->closed[1] || !cable_->opened[1];
  if (done0 && done1) {
    auto &cables = registry();
    const auto it = cables.find(cable_->name);
    if (it != cables.end() && it->second == cable_) cables.erase(it);
  }
}

std::unique_ptr<LineBackend> openSimCable(const std::string &deviceText, int32_t baud,
                                          int16_t &code, LineError &error, int32_t &rxQueueSize) {
  error = LineError{};
  if (baud < 0) {
    code = PORT_ERR_BAUD;
    return nullptr;
  }
  const std::string_view text(deviceText);
  const size_t question = text.find('?');
  const std::string name(text.substr(0, question));
  EndOptions options;
  std::string why;
  if (name.empty()) why = "a simulated cable is sim://NAME, with options after '?'";
  if (why.empty() && question != std::string_view::npos)
    parseOptions(text.substr(question + 1), options, why);
  if (!why.empty()) {
    code = textError(PORT_ERR_DEVICE, "\"sim://" + deviceText + "\": " + why, error);
    return nullptr;
  }

  auto &cables = registry();
  std::shared_ptr<Cable> &cable = cables[name];
  if (!cable) {
    cable = std::make_shared<Cable>();
    cable->name = name;
  }
  const int side = cable->opened[0] ? 1 : 0;
  if (cable->opened[side]) {
    code = PORT_ERR_ALREADY_OPEN;
    return nullptr;
  }
  cable->opened[side] = true;
  CableDirection &d = cable->direction[side];
  d.baud = baud;
  d.latency = options.latency;
  d.faults = FaultGenerator(options.faults, static_cast<unsigned>(side));
  d.freeUs = microsNow();
  d.freeFraction = 0;
  rxQueueSize = options.rxq;
  code = PORT_OK;
  return std::make_unique<SimCableEnd>(cable, side);
}

}  // namespace portsvc
