/*
 * Turns untrusted or raw values into printable text and reads byte arguments back in. Escape and
 * StoredName walk a string one UTF-8 sequence at a time, both leaning on Utf8Length to tell a
 * multi-byte character from a stray byte; the first spells out what it rejects, the second
 * replaces it. ParseByte and SafeDeviceName work byte by byte on plain ASCII rules. The functions
 * keep no state between calls, so they can be used in any order.
 */
#include "text_util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace xfer {

namespace {

void AppendHex(std::string &out, unsigned char c) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", c);
  out += hex;
}

// The length of the well-formed UTF-8 sequence at text[at] (2 to 4), or 0
// when the bytes there are no such sequence.
size_t Utf8Length(const std::string &text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // Leads 0xC0 and 0xC1 could only encode ASCII the long way, and those above 0xF4 lie past
  // U+10FFFF, so they count as no sequence.
  size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
             : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                            : 0;
  // Must come before the loop: a sequence cut off by the end of the text would otherwise be read
  // past it.
  if (n == 0 || at + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string Escape(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    // Doubled so that a name holding the four characters \x1B stays distinct from one holding the
    // byte 0x1B.
    if (c == '\\') {
      out += "\\\\";
      ++at;
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(out, c);
      ++at;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++at;
    } else if (const size_t n = Utf8Length(text, at); n == 0) {
      AppendHex(out, c);  // no UTF-8: a raw 0x9B is CSI on an 8-bit terminal
      // Only the lead is consumed, so the next byte is judged afresh: E2 41 gives \xE2 and then A.
      ++at;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
      // Reading at + 1 is in bounds here, because a nonzero length for lead 0xC2 means two bytes
      // are present.
      AppendHex(out, c);  // U+0080..U+009F, the C1 controls
      AppendHex(out, static_cast<unsigned char>(text[at + 1]));
      at += 2;
    } else {
      out.append(text, at, n);
      at += n;
    }
  }
  return out;
}

std::string StoredName(const std::string &name) {
  std::string out;
  out.reserve(name.size());
  for (size_t at = 0; at < name.size();) {
    const auto c = static_cast<unsigned char>(name[at]);
    const size_t n = c < 0x80 ? 1 : Utf8Length(name, at);
    // n is 0 only for bytes from 0x80 up, so a stray 0x9B is replaced while a stray 0xE9 is kept.
    // The pair C2 9B becomes a single '_'.
    if (c < 0x20 || c == 0x7F || (n == 0 && c < 0xA0) ||
        (n == 2 && c == 0xC2 && static_cast<unsigned char>(name[at + 1]) < 0xA0)) {
      out += '_';
      at += n == 0 ? 1 : n;
    } else {
      out.append(name, at, n == 0 ? 1 : n);
      at += n == 0 ? 1 : n;
    }
  }
  return out;
}

std::optional<int> ParseByte(const std::string &text) {
  if (text.size() == 2 && text[0] == '^') {
    unsigned char c = static_cast<unsigned char>(text[1]);
    if (c == '?') return 0x7F;
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    // '@' to '_' is 0x40 to 0x5F, giving 0 to 31; ^c was raised to 'C' above and gives 3.
    if (c >= '@' && c <= '_') return c - '@';
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int base = 10;
  std::string digits = text;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text.substr(2);
  }
  // strtol would accept signs and leading blanks, so they are refused here first. With the base
  // fixed, "010" is ten, not octal eight.
  for (char c : digits) {
    bool ok =
        base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  // The length limit bounds what strtol sees; it also refuses zero-padded input of nine digits or
  // more.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  long v = std::strtol(digits.c_str(), nullptr, base);
  if (v < 0 || v > 255) return std::nullopt;
  return static_cast<int>(v);
}

std::string SafeDeviceName(const std::string &device) {
  if (device == "-") return "stdio";
  std::string s = device;
  if (s.rfind("/dev/", 0) == 0) s = s.substr(5);
  std::string out;
  bool lastUnderscore = false;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
      lastUnderscore = c == '_';
    } else if (!lastUnderscore && !out.empty()) {
      out += '_';
      lastUnderscore = true;
    }
  }
  // No leading dots or underscores: never a hidden name, ".." or "_.._x".
  while (!out.empty() && (out.back() == '_' || out.back() == '.')) out.pop_back();
  while (!out.empty() && (out.front() == '.' || out.front() == '_')) out.erase(out.begin());
  // Reached when nothing usable is left, as for "/dev/" or "..".
  if (out.empty()) out = "port";
  return out;
}

std::string BaseName(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FormatBytes(double bytes) {
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  } else if (bytes < 1024.0 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
  } else if (bytes < 1024.0 * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
  }
  return buf;
}

std::string FormatRate(double bytesPerSecond) {
  char buf[32];
  if (bytesPerSecond < 1024) {
    std::snprintf(buf, sizeof buf, "%.0f B/s", bytesPerSecond);
  } else if (bytesPerSecond < 1024.0 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB/s", bytesPerSecond / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f MiB/s", bytesPerSecond / (1024.0 * 1024));
  }
  return buf;
}

std::string FormatSeconds(double seconds) {
  char buf[32];
  if (seconds < 0) seconds = 0;
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  } else {
    // Rounded before the split, so 119.6 becomes 120 and shows "2:00" rather than "1:60". Minutes
    // are not carried into hours: 3600 shows "60:00".
    long s = static_cast<long>(seconds + 0.5);
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace xfer
