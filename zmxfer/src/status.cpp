// The texts of the status codes.
#include <iterator>

#include "status_texts.h"
#include "zmxfer.h"

namespace {

// ZM_ERR_LAST (-400) down to ZM_ERR_FIRST (-449); codes not in use have none.
constexpr const char *kOwnTexts[] = {
    "Internal error",                          // -400
    "Port range",                              // -401
    "Bad argument",                            // -402
    "Port busy",                               // -403
    "Cannot open file",                        // -404
    "Disk read error",                         // -405
    "Disk write error",                        // -406
    "Timed out waiting for the other end",     // -407
    "Retry limit exceeded",                    // -408
    "Cancelled by other end",                  // -409
    "Aborted by user",                         // -410
    "File ended short of its announced size",  // -411
    "File skipped by the receiver",            // -412
    "Unsafe file name refused",                // -413
    "Remote command refused",                  // -414
    "File error at the other end",             // -415
    "Unexpected frame",                        // -416
    "Cannot allocate memory",                  // -417
    "File too large for 32-bit offsets",       // -418
    "File queue full",                         // -419
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // -420..-428
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // -429..-437
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // -438..-446
    nullptr,
    nullptr,          // -447..-448
    "Not built yet",  // -449
};
static_assert(std::size(kOwnTexts) == ZM_ERR_LAST - ZM_ERR_FIRST + 1);

constexpr common::CodeFamily kFamilies[] = {
    {ZM_ERR_LAST, ZM_ERR_FIRST, kOwnTexts}, common::kPortService, common::kPortErrors};

}  // namespace

namespace zm {

const char *StatusText(int16_t code) { return common::TextIn(kFamilies, code); }

}  // namespace zm

extern "C" int16_t ZMSTATUSTEXT(int16_t code, char *buf, int16_t size) {
  return common::CopyText(zm::StatusText(code), buf, size);
}

extern "C" int16_t ZMVERSION(char *buf, int16_t size) {
  return common::CopyText(ZMXFER_VERSION, buf, size);
}
