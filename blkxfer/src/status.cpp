// The one table of status-code families: each family's range, the texts of
// its codes and the failure line that completion writes for them.
#include "status.h"

#include <iterator>

#include "status_texts.h"

namespace blk {
namespace {

// The library's own codes, BLK_ERR_LAST (-300) down to BLK_ERR_FIRST (-320).
constexpr const char *kOwnTexts[] = {
    "Unknown error",                                         // -300
    "File ended short of its announced size",                // -301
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
// CodeFamily::Text indexes the table by top - code, so the table needs one entry for each code:
// -300 - (-320) + 1 = 21. The assertion catches a missing or extra line, but not two lines in the
// wrong order.
static_assert(std::size(kOwnTexts) == BLK_ERR_LAST - BLK_ERR_FIRST + 1);

constexpr common::CodeFamily kFamilies[] = {
    {BLK_ERR_LAST, BLK_ERR_FIRST, kOwnTexts}, common::kPortService, common::kPortErrors};

// Each family's failure line (port + 1, code, text, traced state).
constexpr const char *kFailureLines[] = {
    "!COM%d: Error %d (%s) @ State=%d",
    "!COM%d: Portlib Error %d (%s) @ State=%d",
    "!COM%d: Port Error %d (%s) @ State=%d",
};
static_assert(std::size(kFailureLines) == std::size(kFamilies));

}  // namespace

const char *StatusText(int16_t code) { return common::TextIn(kFamilies, code); }

const char *FailureLineFormat(int16_t code) {
  const int i = common::FamilyIndex(kFamilies, code);
  return i >= 0 ? kFailureLines[i] : nullptr;
}

}  // namespace blk

// A code without a text gives an empty string and the answer 0, because CopyText takes null as "".
// The answer is the full length even when the copy is cut: -303 with size 5 writes "File" and a
// NUL and answers 13.
extern "C" int16_t BLKSTATUSTEXT(int16_t code, char *buf, int16_t size) {
  return common::CopyText(blk::StatusText(code), buf, size);
}
