// Small text helpers of the host program: showing names safely, parsing
// byte arguments, naming folders after devices, formatting sizes and rates.
#ifndef XFER_TEXT_UTIL_H
#define XFER_TEXT_UTIL_H

#include <cstdint>
#include <optional>
#include <string>

namespace xfer {

// The text with every control character (below 0x20, 0x7F, and the C1
// controls U+0080..U+009F), every byte that is not part of well-formed
// UTF-8 and every backslash written as \xNN (each byte) or \\, so a name
// from the peer can never move the cursor, clear the screen or hide itself
// on a terminal, whether it reads UTF-8 or 8-bit characters.
std::string Escape(const std::string &text);

// The name under which a file named by the peer is stored: every control
// character (below 0x20, 0x7F, a C1 control U+0080..U+009F written in
// UTF-8) and every byte 0x80..0x9F that is no part of well-formed UTF-8 (a
// C1 control to an 8-bit terminal) becomes one '_', so that no listing or
// shell ever shows a terminal escape. Everything else stays as it came.
std::string StoredName(const std::string &name);

// A byte given on the command line: a number (decimal, or hex with 0x),
// or ^X notation (^@ is 0, ^A is 1, ^? is 127). Empty when it is none of
// these or lies outside 0..255.
std::optional<int> ParseByte(const std::string &text);

// A folder or file-name part made from a device text: "/dev/ttyUSB0" gives
// "ttyUSB0", "socket://host:4000" gives "socket_host_4000", "-" gives
// "stdio". Only letters, digits, '.', '-' and '_' remain; never empty,
// never "." or "..".
std::string SafeDeviceName(const std::string &device);

// Base name of a path (the part after the last '/').
std::string BaseName(const std::string &path);

// 1536 -> "1.5 KiB"; below 1024 plain bytes.
std::string FormatBytes(double bytes);
// Bytes per second as "11.2 KiB/s", in the units of FormatBytes.
std::string FormatRate(double bytesPerSecond);
// Seconds as "12.3 s", or "1:02" from a minute on.
std::string FormatSeconds(double seconds);

}  // namespace xfer

#endif
