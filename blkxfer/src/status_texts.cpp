// The texts of the status codes: the library's own, the port service's and
// the port errors.
#include "completion.h"

namespace blk {

namespace {

// The position in the table is the code: entry i belongs to -300 - i. A line added or removed in
// the middle shifts the text of every code after it.
const char *const kOwnTexts[] = {
    "Unknown error",                                         // -300
    "?",                                                     // -301
    "Cannot open file",                                      // -302
    "File is empty",                                         // -303
    "Expected startup character (NAK or 'C') not received",  // -304
    "Startup character was not NAK or 'C'",                  // -305
    "Disk read error",                                       // -306
    "EOT character not ACKed",                               // -307
    "Internal error",                                        // -308
    "Cancelled by other end",                                // -309
    "Out of sync",                                           // -310
    "Retry limit exceeded",                                  // -311
    "Bad packet number",                                     // -312
    "Timed out awaiting incoming character",                 // -313
    "No such file",                                          // -314
    "Port not active",                                       // -315
    "Port range",                                            // -316
    "Disk write error",                                      // -317
    "Aborted by user",                                       // -318
    "Cannot allocate memory",                                // -319
    "Short packet",                                          // -320
};

// Indexed by -100 - code, so the order has to follow the codes downwards.
const char *const kServiceTexts[] = {"No data", "Range", "Aborted", "Win32Error"};  // -100..-103

const char *const kPortTexts[] = {"Bad port ID", "Port already open", "Port not open",
                                  "Memory",      "Default",           "Hardware",
                                  "Byte size",   "BaudRate"};  // -1..-8

}  // namespace

// Finds the text by range and then by distance from the range's top code. Each lower bound must
// match the length of its table, or the index runs past the end.
const char *StatusText(int16_t code) {
  // -320 gives index 20, the last entry.
  if (code <= -300 && code >= -320) return kOwnTexts[-300 - code];
  // -102 gives index 2, "Aborted".
  if (code <= -100 && code >= -103) return kServiceTexts[-100 - code];
  // -8 gives index 7, "BaudRate".
  if (code <= -1 && code >= -8) return kPortTexts[-1 - code];
  // Reached by zero, positive codes and the gaps between the ranges, such as -50 or -200; callers
  // must expect null.
  return nullptr;
}

}  // namespace blk
