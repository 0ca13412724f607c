// The one table of the plain-text engine's status codes: the text of each
// code and, where a code has one, its own failure line.
#include "status.h"

#include "status_texts.h"

namespace pln {
namespace {

struct OwnCode {
  int16_t code;
  const char *text;
  const char *failureLine;  // nullptr: the general "plnDriver: Error=%d (State=%d)"
};

constexpr OwnCode kOwnCodes[] = {
    {PLN_ERR_NOT_INITIALISED, "Engine not initialised", nullptr},
    {PLN_ERR_CANNOT_OPEN, "Cannot open file", "plnDriver: Cannot open file"},
    {PLN_ERR_DISK_IO, "Disk I/O error", "plnDriver: Disk I/O error"},
    {PLN_ERR_BAD_STATE, "Internal error", nullptr},
    {PLN_ERR_CANCELLED, "Cancelled by other end", "plnDriver: Cancelled by receiver"},
};

const OwnCode *Own(int16_t code) {
  for (const OwnCode &c : kOwnCodes) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

}  // namespace

const char *StatusText(int16_t code) {
  if (const OwnCode *own = Own(code)) return own->text;
  return common::PortText(code);
}

const char *FailureLine(int16_t code) {
  const OwnCode *own = Own(code);
  return own != nullptr ? own->failureLine : nullptr;
}

}  // namespace pln

extern "C" int16_t PLNSTATUSTEXT(int16_t code, char *buf, int16_t size) {
  return common::CopyText(pln::StatusText(code), buf, size);
}
