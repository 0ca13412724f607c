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

// One of the rate options; false for a malformed value.
bool parseRateOption(std::string_view key, std::string_view value, FaultOptions &f) {
  if (key == "flip") return parseRate(value, f.flip);
  if (key == "drop") return parseRate(value, f.drop);
  if (key == "dup") return parseRate(value, f.dup);
  if (key == "insert") return parseRate(value, f.insert);
  if (key == "burst") return parseRate(value, f.burst);
  uint64_t n = 0;
  if (key != "burstlen" || !parseUnsigned(value, 65536, n) || n == 0) return false;
  f.burstLen = static_cast<uint32_t>(n);
  return true;
}

bool isRateOption(std::string_view key) {
  return key == "flip" || key == "drop" || key == "dup" || key == "insert" || key == "burst" ||
         key == "burstlen";
}

// Splits "key=value&key=value..." and hands each pair to take; false as
// soon as an item has no '=' or take refuses it.
template <class Take>
bool forEachOption(std::string_view query, Take take) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    if (!take(item.substr(0, eq), item.substr(eq + 1))) return false;
  }
  return true;
}

struct EndOptions {
  uint32_t latency = 0;
  int32_t rxq = PORTSVC_RX_QUEUE_SIZE;
  FaultOptions faults;
};

// Parses "key=value&key=value..."; false on anything it does not know.
bool parseOptions(std::string_view query, EndOptions &options) {
  return forEachOption(query, [&](std::string_view key, std::string_view value) {
    uint64_t n = 0;
    FaultOptions &f = options.faults;
    if (isRateOption(key)) return parseRateOption(key, value, f);
    if (key == "latency") {
      if (!parseUnsigned(value, 3600000, n)) return false;
      options.latency = static_cast<uint32_t>(n);
    } else if (key == "seed") {
      if (!parseUnsigned(value, UINT64_MAX, n)) return false;
      f.seed = n;
    } else if (key == "cut") {
      if (!parseUnsigned(value, UINT32_MAX, n)) return false;
      f.cutAt = static_cast<int64_t>(n);
    } else if (key == "at") {
      ScriptedFault sf;
      if (!parseScripted(value, sf) || f.script.size() >= 1024) return false;
      f.script.push_back(sf);
    } else if (key == "rxq") {
      if (!parseUnsigned(value, PORTSVC_RX_QUEUE_MAX, n) || n < 16) return false;
      options.rxq = static_cast<int32_t>(n);
    } else {
      return false;
    }
    return true;
  });
}

bool lineFreeBy(const CableDirection &d, uint32_t now) {
  const int32_t ahead = static_cast<int32_t>(d.freeTick - now);
  return ahead < 0 || (ahead == 0 && d.freeFraction == 0);
}

// Called before bytes go onto the line at tick now. A line that fell idle
// starts its next byte now, not when it fell idle. A line can never be busy
// for more than one byte ahead of the clock; if it seems to be, the clock
// was set back or switched (PortClockSimulate after the open), and the line
// starts afresh too.
void settleLine(CableDirection &d, uint32_t now) {
  if (d.baud == 0) return;
  const int32_t ahead = static_cast<int32_t>(d.freeTick - now);
  const int32_t oneByte = static_cast<int32_t>(10000 / d.baud) + 1;
  if ((!d.backlog && lineFreeBy(d, now)) || ahead > oneByte) {
    d.freeTick = now;
    d.freeFraction = 0;
  }
}

// The first whole tick at or after the line's free time.
uint32_t freeTickCeiling(const CableDirection &d) {
  return d.freeTick + (d.freeFraction ? 1u : 0u);
}

// Milliseconds until tick, or UINT32_MAX when tick is not in the future:
// an event that is already due cannot be waited for (a byte that has
// arrived but finds the receive queue full waits for the reader, not for
// the clock).
uint32_t msUntil(uint32_t tick, uint32_t now) {
  const int32_t d = static_cast<int32_t>(tick - now);
  return d <= 0 ? UINT32_MAX : static_cast<uint32_t>(d);
}

}  // namespace

bool SimCableEnd::transmit(uint8_t byte) {
  CableDirection &d = outgoing();
  uint32_t arrival;
  if (d.baud == 0) {
    arrival = tickNow() + d.latency;
  } else {
    // 10 bits a byte; the fraction counts 1/baud ms, so rates that do not
    // divide 10000 stay exact over any number of bytes.
    d.freeFraction += 10000;
    d.freeTick += static_cast<uint32_t>(d.freeFraction / static_cast<uint64_t>(d.baud));
    d.freeFraction %= static_cast<uint64_t>(d.baud);
    arrival = freeTickCeiling(d) + d.latency;
  }
  const FaultOutcome out = d.faults.apply(byte, d.stats);
  if (out.cut) {
    cut();
    return false;
  }
  ++d.stats.sent;
  for (size_t i = 0; i < out.count; ++i) d.wire.push_back(WireByte{out.bytes[i], arrival});
  return true;
}

int32_t SimCableEnd::readSome(uint8_t *buffer, int32_t max, LineError &) {
  if (cable_->cut) return PORT_ERR_HARDWARE;
  const uint32_t now = tickNow();
  CableDirection &in = incoming();
  int32_t n = 0;
  while (n < max && !in.wire.empty() && tickAtOrBefore(in.wire.front().arrival, now)) {
    buffer[n++] = in.wire.front().byte;
    in.wire.pop_front();
  }
  // The far end has closed and everything it sent has been read.
  if (n == 0 && cable_->closed[1 - side_] && in.wire.empty()) return PORT_ERR_HARDWARE;
  return n;
}

int32_t SimCableEnd::writeSome(const uint8_t *buffer, int32_t count, LineError &) {
  if (cable_->cut || cable_->closed[1 - side_]) return PORT_ERR_HARDWARE;
  CableDirection &d = outgoing();
  const uint32_t now = tickNow();
  settleLine(d, now);
  int32_t taken = 0;
  while (taken < count && (d.baud == 0 || lineFreeBy(d, now))) {
    if (!transmit(buffer[taken])) return taken > 0 ? taken : PORT_ERR_HARDWARE;
    ++taken;
  }
  d.backlog = taken < count;
  return taken;
}

bool SimCableEnd::takeRestAtClose(const uint8_t *pending, size_t count) {
  if (cable_->cut || cable_->closed[1 - side_] || count == 0) return true;
  CableDirection &d = outgoing();
  settleLine(d, tickNow());
  for (size_t i = 0; i < count; ++i) {
    if (!transmit(pending[i])) break;
  }
  d.backlog = false;
  return true;
}

uint32_t SimCableEnd::msUntilEvent(uint32_t now) {
  uint32_t best = UINT32_MAX;
  const CableDirection &in = incoming();
  if (!cable_->cut && !in.wire.empty()) best = msUntil(in.wire.front().arrival, now);
  const CableDirection &out = outgoing();
  if (!cable_->cut && out.backlog && out.baud > 0)
    best = std::min(best, msUntil(freeTickCeiling(out), now));
  return best;
}

bool SimCableEnd::setFaults(const std::string &rateOptions) {
  FaultOptions rates;
  const bool ok = forEachOption(rateOptions, [&](std::string_view key, std::string_view value) {
    return isRateOption(key) && parseRateOption(key, value, rates);
  });
  if (ok) outgoing().faults.setRates(rates);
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
  if (name.empty() ||
      (question != std::string_view::npos && !parseOptions(text.substr(question + 1), options))) {
    code = PORT_ERR_DEVICE;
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
  d.freeTick = tickNow();
  d.freeFraction = 0;
  rxQueueSize = options.rxq;
  code = PORT_OK;
  return std::make_unique<SimCableEnd>(cable, side);
}

}  // namespace portsvc
