// LDRRESET, LDRSETVALUE, LDRSETTEXT: a port's settings for the loads to come.
#include <cstring>

#include "ldrxfer.h"
#include "load_control.h"

namespace {

using ldr::ControlOf;
using ldr::LoadControl;

constexpr int32_t kMinTimeoutMs = 100;
constexpr int32_t kMaxTimeoutMs = 600000;
constexpr int32_t kMaxBaud = 4000000;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstPrintable = 0x20;

// A text a setting takes: not too long, no control characters.
bool Acceptable(const char *text) {
  const size_t n = std::strlen(text);
  if (n > LDR_MAX_TEXT) return false;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < kFirstPrintable || c == kDelete) return false;
  }
  return true;
}

// The control of a port whose settings may change now, or the code why not.
int16_t Changeable(int16_t port, LoadControl *&lc) {
  lc = ControlOf(port);
  if (lc == nullptr) return LDR_ERR_PORT_RANGE;
  return lc->running ? LDR_ERR_BUSY : LDR_OK;
}

}  // namespace

extern "C" int16_t LDRRESET(int16_t port) {
  LoadControl *lc = nullptr;
  if (const int16_t code = Changeable(port, lc); code != LDR_OK) return code;
  *lc = LoadControl{};
  return LDR_OK;
}

extern "C" int16_t LDRSETVALUE(int16_t port, int16_t type, int32_t value) {
  LoadControl *lc = nullptr;
  if (const int16_t code = Changeable(port, lc); code != LDR_OK) return code;
  ldr::LoadSettings &s = lc->settings;
  switch (type) {
    case LDR_SET_PROTOCOL:
      if (value != LDR_PROTOCOL_YMODEM && value != LDR_PROTOCOL_XMODEM) return LDR_ERR_BAD_OPTION;
      s.protocol = static_cast<int16_t>(value);
      return LDR_OK;
    case LDR_SET_VERIFY:
      if (value != 0 && value != 1) return LDR_ERR_BAD_OPTION;
      s.verify = value == 1;
      return LDR_OK;
    case LDR_SET_CONSOLE_BAUD:
      if (value < 1 || value > kMaxBaud) return LDR_ERR_BAD_OPTION;
      s.consoleBaud = value;
      return LDR_OK;
    case LDR_SET_LOAD_BAUD:
      if (value < 0 || value > kMaxBaud) return LDR_ERR_BAD_OPTION;
      s.loadBaud = value;
      return LDR_OK;
    case LDR_SET_TIMEOUT_MS:
      if (value < kMinTimeoutMs || value > kMaxTimeoutMs) return LDR_ERR_BAD_OPTION;
      s.timeoutMs = value;
      return LDR_OK;
    default:
      return LDR_ERR_BAD_OPTION;
  }
}

extern "C" int16_t LDRSETTEXT(int16_t port, int16_t type, const char *text) {
  LoadControl *lc = nullptr;
  if (const int16_t code = Changeable(port, lc); code != LDR_OK) return code;
  if (text == nullptr) text = "";
  if (!Acceptable(text)) return LDR_ERR_BAD_OPTION;
  ldr::LoadSettings &s = lc->settings;
  switch (type) {
    case LDR_TEXT_LOADER: {
      const ldr::LoaderRow *row = ldr::FindLoader(text);
      if (row == nullptr) return LDR_ERR_BAD_OPTION;
      s.loader = row;
      return LDR_OK;
    }
    case LDR_TEXT_ADDRESS:
      // One word: it is typed as one argument of the load command.
      if (std::strchr(text, ' ') != nullptr) return LDR_ERR_BAD_OPTION;
      s.address = text;
      return LDR_OK;
    case LDR_TEXT_PROMPT:
      s.prompt = text;
      return LDR_OK;
    case LDR_TEXT_THEN:
      if (*text == '\0') {
        s.then.clear();
        return LDR_OK;
      }
      if (s.then.size() >= LDR_MAX_THEN) return LDR_ERR_BAD_OPTION;
      s.then.emplace_back(text);
      return LDR_OK;
    case LDR_TEXT_DEVICE:
      s.device = text;
      return LDR_OK;
    default:
      return LDR_ERR_BAD_OPTION;
  }
}
