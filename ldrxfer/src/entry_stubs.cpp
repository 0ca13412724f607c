// Entry points answering as for a port where no load can run yet; the
// dialogue itself follows.
#include "ldrxfer.h"
#include "status_texts.h"

namespace {
bool InRange(int16_t port) { return port >= 0 && port < LDR_MAX_PORTS; }
}  // namespace

extern "C" {
int16_t LDRRESET(int16_t port) { return InRange(port) ? LDR_OK : LDR_ERR_PORT_RANGE; }
int16_t LDRSETVALUE(int16_t port, int16_t, int32_t) {
  return InRange(port) ? LDR_ERR_BAD_OPTION : LDR_ERR_PORT_RANGE;
}
int16_t LDRSETTEXT(int16_t port, int16_t, const char *) {
  return InRange(port) ? LDR_ERR_BAD_OPTION : LDR_ERR_PORT_RANGE;
}
int16_t LDRSTART(int16_t port, const char *) {
  return InRange(port) ? LDR_ERR_CANNOT_OPEN : LDR_ERR_PORT_RANGE;
}
int16_t LDRDRIVER(int16_t port) { return InRange(port) ? LDR_STEP_IDLE : LDR_ERR_PORT_RANGE; }
int16_t LDRCANCEL(int16_t port) { return InRange(port) ? LDR_OK : LDR_ERR_PORT_RANGE; }
int64_t LDRGETVALUE(int16_t port, int16_t) { return InRange(port) ? -1 : LDR_ERR_PORT_RANGE; }
int16_t LDRGETTEXT(int16_t port, int16_t, char *buffer, int16_t size) {
  return InRange(port) ? common::CopyText("", buffer, size) : LDR_ERR_PORT_RANGE;
}
int16_t LDRGETSTEP(int16_t port, int16_t, LdrStepRecord *) {
  return InRange(port) ? LDR_ERR_BAD_OPTION : LDR_ERR_PORT_RANGE;
}
int16_t LDRGETLINE(int16_t port, int16_t, int16_t *, char *, int16_t) {
  return InRange(port) ? LDR_ERR_BAD_OPTION : LDR_ERR_PORT_RANGE;
}
int16_t LDRLOADERNAME(int16_t index, char *buffer, int16_t size) {
  return index == 0 ? common::CopyText("u-boot", buffer, size) : LDR_ERR_BAD_OPTION;
}
int16_t LDRSTEPNAME(int16_t, char *, int16_t) { return LDR_ERR_BAD_OPTION; }
int16_t LDRSTATUSTEXT(int16_t, char *buffer, int16_t size) {
  return common::CopyText("", buffer, size);
}
int16_t LDRVERSION(char *buffer, int16_t size) {
  return common::CopyText(LDRXFER_VERSION, buffer, size);
}
}
