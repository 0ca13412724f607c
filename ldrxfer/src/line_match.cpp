#include "line_match.h"

#include <cctype>
#include <limits>

namespace ldr {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsDec(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

struct Place {
  std::string_view name;
  bool hex = false;
  size_t length = 0;  // of the place's text in the pattern, braces included
};

std::optional<Place> ParsePlace(std::string_view pattern) {
  const size_t close = pattern.find('}');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inside = pattern.substr(1, close - 1);
  const size_t colon = inside.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = inside.substr(colon + 1);
  if (kind != "hex" && kind != "dec") return std::nullopt;
  return Place{inside.substr(0, colon), kind == "hex", close + 1};
}

// One place of the pattern at the line's front: advances both and keeps
// what the place keeps; false when it does not match there.
bool MatchOne(std::string_view &p, std::string_view &s, std::vector<Capture> &out) {
  const char c = p.front();
  if (c == ' ') {
    if (s.empty() || !IsBlank(s.front())) return false;
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    return true;
  }
  if (c == '{') {
    const std::optional<Place> place = ParsePlace(p);
    if (!place) return false;
    size_t n = 0;
    if (place->hex && s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) n = 2;
    const size_t digitsFrom = n;
    while (n < s.size() && (place->hex ? IsHex(s[n]) : IsDec(s[n]))) ++n;
    if (n == digitsFrom) return false;
    if (!place->name.empty())
      out.push_back({std::string(place->name), std::string(s.substr(0, n))});
    s.remove_prefix(n);
    p.remove_prefix(place->length);
    return true;
  }
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  p.remove_prefix(1);
  return true;
}

// Glob matching without recursion: on a mismatch the last '*' takes one
// character more and the match goes on from there.
bool Match(std::string_view p, std::string_view s, std::vector<Capture> &out) {
  struct Star {
    std::string_view p, s;
    size_t kept = 0;
    bool seen = false;
  } star;
  while (true) {
    if (p.empty() && s.empty()) return true;
    if (!p.empty() && p.front() == '*') {
      p.remove_prefix(1);
      star = {p, s, out.size(), true};
      continue;
    }
    if (!p.empty() && MatchOne(p, s, out)) continue;
    if (!star.seen || star.s.empty()) return false;
    star.s.remove_prefix(1);
    p = star.p;
    s = star.s;
    out.resize(star.kept);
  }
}

}  // namespace

std::optional<std::vector<Capture>> MatchLine(std::string_view pattern, std::string_view line) {
  std::vector<Capture> out;
  if (pattern.empty() || !Match(pattern, line, out)) return std::nullopt;
  return out;
}

std::string CaptureText(const std::vector<Capture> &captures, std::string_view name) {
  for (const Capture &c : captures)
    if (c.name == name) return c.text;
  return {};
}

std::optional<uint32_t> CaptureNumber(const std::vector<Capture> &captures, std::string_view name,
                                      bool hex) {
  const std::string kept = CaptureText(captures, name);
  std::string_view text = kept;
  if (text.empty()) return std::nullopt;
  if (hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  const uint64_t base = hex ? 16 : 10;
  uint64_t value = 0;
  for (char c : text) {
    const int digit = IsDec(c) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    value = value * base + static_cast<uint64_t>(digit);
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace ldr
