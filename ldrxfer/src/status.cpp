// The texts: status codes of all three families, step names, loader names.
#include <iterator>

#include "blkxfer.h"
#include "ldrxfer.h"
#include "loader_table.h"
#include "status_texts.h"

namespace {

constexpr const char *kTexts[] = {
    "No prompt from the boot loader",                   // -500
    "The boot loader did not get ready to load",        // -501
    "The boot loader refused the command",              // -502
    "The transfer failed",                              // -503
    "The boot loader did not say what size it loaded",  // -504
    "The size loaded is not the file's",                // -505
    "No CRC-32 from the boot loader",                   // -506
    "CRC-32 mismatch: the board holds other bytes",     // -507
    "Cancelled",                                        // -508
    "The boot loader did not answer in time",           // -509
    "The line rate could not be switched",              // -510
    "Cannot open file",                                 // -511
    "Bad option",                                       // -512
    "A load runs on the port",                          // -513
    "Port range",                                       // -514
    "The line failed",                                  // -515
    "File too large for the boot loader's load",        // -516
    "No prompt after a command",                        // -517
    "An empty file cannot go by XMODEM",                // -518
};
constexpr int16_t kLastWithText = LDR_ERR_FILE_EMPTY;
static_assert(std::size(kTexts) == LDR_ERR_LAST - kLastWithText + 1);

constexpr const char *kStepNames[] = {"idle",     "prompt",      "load-command", "rate-switch",
                                      "transfer", "rate-return", "size",         "verify",
                                      "then",     "recover"};
static_assert(std::size(kStepNames) == LDR_STEP_LAST + 1);

}  // namespace

extern "C" int16_t LDRSTATUSTEXT(int16_t code, char *buffer, int16_t size) {
  if (code <= LDR_ERR_LAST && code >= kLastWithText)
    return common::CopyText(kTexts[LDR_ERR_LAST - code], buffer, size);
  if (code <= BLK_ERR_LAST && code >= BLK_ERR_FIRST) {
    // The block engine's own texts, through its entry point.
    char text[LDR_MAX_TEXT + 1];
    BLKSTATUSTEXT(code, text, sizeof text);
    return common::CopyText(text, buffer, size);
  }
  return common::CopyText(common::PortText(code), buffer, size);
}

extern "C" int16_t LDRSTEPNAME(int16_t step, char *buffer, int16_t size) {
  if (step < LDR_STEP_IDLE || step > LDR_STEP_LAST) return LDR_ERR_BAD_OPTION;
  return common::CopyText(kStepNames[step], buffer, size);
}

extern "C" int16_t LDRLOADERNAME(int16_t index, char *buffer, int16_t size) {
  size_t count = 0;
  const ldr::LoaderRow *rows = ldr::LoaderRows(count);
  if (index < 0 || static_cast<size_t>(index) >= count) return LDR_ERR_BAD_OPTION;
  return common::CopyText(rows[index].name, buffer, size);
}

extern "C" int16_t LDRVERSION(char *buffer, int16_t size) {
  return common::CopyText(LDRXFER_VERSION, buffer, size);
}
