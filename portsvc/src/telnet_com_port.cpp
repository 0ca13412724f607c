#include "telnet_com_port.h"

namespace portsvc::telnet {

namespace {

// Longest subnegotiation kept; the rest of a longer one is read and dropped
// (no COM port answer comes near it).
constexpr size_t kMaxSubnegotiation = 64;

// The options each side of a serial line uses; every other one is refused.
bool weUse(uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}
bool theyUse(uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

}  // namespace

void ComPortSession::begin() {
  for (uint8_t option : {kBinary, kSuppressGoAhead, kComPort}) {
    ours_[option] = Option::kAsked;
    send(kWill, option);
  }
  for (uint8_t option : {kBinary, kSuppressGoAhead}) {
    theirs_[option] = Option::kAsked;
    send(kDo, option);
  }
}

void ComPortSession::command(ComCommand which, const std::vector<uint8_t> &value) {
  answers_[which].reset();
  const uint8_t head[] = {kIac, kSb, kComPort, which};
  outbound_.insert(outbound_.end(), head, head + sizeof head);
  escape(value.data(), value.size(), outbound_);
  outbound_.push_back(kIac);
  outbound_.push_back(kSe);
}

void ComPortSession::escape(const uint8_t *data, size_t count, std::vector<uint8_t> &out) {
  for (size_t i = 0; i < count; ++i) {
    out.push_back(data[i]);
    if (data[i] == kIac) out.push_back(kIac);
  }
}

size_t ComPortSession::receive(const uint8_t *bytes, size_t count, uint8_t *data) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    switch (state_) {
      case Decode::kData:
        if (b == kIac)
          state_ = Decode::kAfterIac;
        else
          data[n++] = b;
        break;
      case Decode::kAfterIac:
        if (b == kIac) {
          data[n++] = kIac;
          state_ = Decode::kData;
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          state_ = Decode::kVerb;
        } else if (b == kSb) {
          sub_.clear();
          state_ = Decode::kSub;
        } else {
          state_ = Decode::kData;  // NOP, go-ahead, break, data mark...: nothing to do
        }
        break;
      case Decode::kVerb:
        negotiate(verb_, b);
        state_ = Decode::kData;
        break;
      case Decode::kSub:
        if (b == kIac)
          state_ = Decode::kSubAfterIac;
        else if (sub_.size() < kMaxSubnegotiation)
          sub_.push_back(b);
        break;
      case Decode::kSubAfterIac:
        if (b == kIac) {
          if (sub_.size() < kMaxSubnegotiation) sub_.push_back(kIac);
          state_ = Decode::kSub;
        } else if (b == kSe) {
          subnegotiation();
          state_ = Decode::kData;
        } else {
          // A subnegotiation cut short by another command: drop it and
          // read the byte as the command that follows IAC.
          state_ = Decode::kAfterIac;
          --i;
        }
        break;
    }
  }
  return n;
}

void ComPortSession::send(uint8_t verb, uint8_t option) {
  outbound_.insert(outbound_.end(), {kIac, verb, option});
}

// Answers only what changes an option's state, so two sides can never
// keep answering each other.
void ComPortSession::negotiate(uint8_t verb, uint8_t option) {
  const bool local = verb == kDo || verb == kDont;
  Option &state = local ? ours_[option] : theirs_[option];
  const bool wanted = local ? weUse(option) : theyUse(option);
  const bool enable = verb == kDo || verb == kWill;
  if (enable) {
    if (!wanted) {
      if (state == Option::kDeclined) return;  // said once for this request
      state = Option::kDeclined;
      send(local ? kWont : kDont, option);
    } else if (state != Option::kOn) {
      if (state != Option::kAsked) send(local ? kWill : kDo, option);
      state = Option::kOn;
    }
  } else if (state == Option::kOn) {
    state = Option::kOff;
    send(local ? kWont : kDont, option);
  } else if (state == Option::kAsked) {
    state = Option::kRefused;
  } else if (state == Option::kDeclined) {
    state = Option::kOff;  // withdrawn: a new request is answered again
  }
}

void ComPortSession::subnegotiation() {
  if (sub_.size() < 2 || sub_[0] != kComPort || sub_[1] < kServerOffset) return;
  const size_t which = sub_[1] - kServerOffset;
  if (which == kFlowControlSuspend) {
    suspended_ = true;
  } else if (which == kFlowControlResume) {
    suspended_ = false;
  } else if (which < answers_.size()) {
    answers_[which] = std::vector<uint8_t>(sub_.begin() + 2, sub_.end());
  }
}

}  // namespace portsvc::telnet
