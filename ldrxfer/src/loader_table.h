// The boot loaders' side of the dialogue: one row per loader, everything a
// loader prints and takes. Another loader is a new row in loader_table.cpp,
// not new code. The line patterns are those of line_match.h.
#ifndef LDRXFER_LOADER_TABLE_H
#define LDRXFER_LOADER_TABLE_H

#include <cstddef>
#include <string_view>

namespace ldr {

constexpr size_t kMaxRefusedLines = 4;

struct LoaderRow {
  const char *name;  // what LDR_TEXT_LOADER names it by
  // Getting a prompt: the keys a person presses (then lineEnd), and the
  // prompt text that ends a line the loader leaves open.
  const char *interrupt;
  const char *prompt;
  const char *lineEnd;  // what ends a typed command
  // Loading: the commands, each followed by " ADDRESS" and, for a load at
  // another rate, " RATE"; where a rate needs an address and none was given,
  // ownAddress stands in for the loader's own load address.
  const char *ymodemCommand;
  const char *xmodemCommand;
  const char *ownAddress;
  // The line that says the load waits for the sender ({addr:hex}: where it
  // loads), and lines that say the loader would not load.
  const char *readyLine;
  const char *refusedLines[kMaxRefusedLines];
  // After the transfer: the line that gives the size loaded ({size:dec}).
  const char *sizeLine;
  // A load cancelled by the sender's CANs ends with this line.
  const char *abortedLine;
  // The rate switch: the loader asks the sender to follow it to the load
  // rate and press switchKey, then, after the transfer, to come back and
  // press returnKey ({rate:dec} in both lines).
  const char *switchLine;
  const char *switchKey;
  const char *returnLine;
  const char *returnKey;
  // Verifying: the command ({addr} and {size} are put in; the size as
  // "0x" and hexadecimal digits when sizeInHex, else in decimal) and the
  // line that gives its CRC-32 ({crc:hex}).
  const char *verifyCommand;
  bool sizeInHex;
  const char *crcLine;
};

// The rows; the first is the default.
const LoaderRow *LoaderRows(size_t &count);
// The row named name, or null.
const LoaderRow *FindLoader(std::string_view name);

}  // namespace ldr

#endif
