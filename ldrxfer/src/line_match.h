// Matching a loader's line against a pattern of the loader table. Pure: no
// I/O.
//
// A pattern is literal text with four kinds of places:
//   ' '            one or more blanks (loaders pad their columns)
//   '*'            any text, also none
//   {NAME:hex}     hexadecimal digits, with or without "0x", kept as NAME
//   {NAME:dec}     decimal digits, kept as NAME
// The whole line must match. "## Total Size = {:hex} = {size:dec} Bytes"
// matches "## Total Size      = 0x00000503 = 1283 Bytes" and keeps
// size = "1283"; a place with an empty NAME is matched and not kept.
#ifndef LDRXFER_LINE_MATCH_H
#define LDRXFER_LINE_MATCH_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ldr {

struct Capture {
  std::string name;
  std::string text;
};

// The places kept when line matches pattern; nothing when it does not.
std::optional<std::vector<Capture>> MatchLine(std::string_view pattern, std::string_view line);

// The text kept as name, or the empty text.
std::string CaptureText(const std::vector<Capture> &captures, std::string_view name);

// The value of a kept number (decimal, or hexadecimal with or without
// "0x"); nothing when it is absent or does not fit 32 bits.
std::optional<uint32_t> CaptureNumber(const std::vector<Capture> &captures, std::string_view name,
                                      bool hex);

}  // namespace ldr

#endif
