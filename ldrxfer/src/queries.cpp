// LDRGETVALUE, LDRGETTEXT, LDRGETSTEP, LDRGETLINE: what a host reads about a
// port's load.
#include "ldrxfer.h"
#include "load_control.h"
#include "portsvc.h"
#include "status_texts.h"
#include "steps.h"

using ldr::ControlOf;
using ldr::LoadControl;

extern "C" int64_t LDRGETVALUE(int16_t port, int16_t query) {
  const LoadControl *lc = ControlOf(port);
  if (lc == nullptr) return LDR_ERR_PORT_RANGE;
  const bool knownFile = lc->running || !lc->steps.empty();
  switch (query) {
    case LDR_QUERY_LAST_CODE:
      return lc->lastCode;
    case LDR_QUERY_STEP:
      return lc->step;
    case LDR_QUERY_FAILED_STEP:
      return lc->failedStep;
    case LDR_QUERY_FILE_SIZE:
      return lc->fileSize;
    case LDR_QUERY_BYTES_SENT:
      return lc->bytesSent;
    case LDR_QUERY_LOADED_SIZE:
      return lc->loadedSize;
    case LDR_QUERY_FILE_CRC:
      return knownFile ? static_cast<int64_t>(lc->fileCrc) : -1;
    case LDR_QUERY_BOARD_CRC:
      return lc->boardCrc;
    case LDR_QUERY_CONSOLE_BAUD:
      return lc->settings.consoleBaud;
    case LDR_QUERY_LOAD_BAUD:
      return lc->settings.loadBaud > 0 ? lc->settings.loadBaud : lc->settings.consoleBaud;
    case LDR_QUERY_BLOCK_CODE:
      return lc->blockCode;
    case LDR_QUERY_PORT_CODE:
      return lc->portCode;
    case LDR_QUERY_STEP_COUNT:
      return static_cast<int64_t>(lc->steps.size());
    case LDR_QUERY_LINE_COUNT:
      return static_cast<int64_t>(lc->lines.size());
    case LDR_QUERY_THEN_DONE:
      return lc->thenDone;
    case LDR_QUERY_NEXT_TIMER:
      return ldr::NextTimerMs(port, *lc);
    case LDR_QUERY_VERIFIED:
      return lc->verified ? 1 : 0;
    default:
      return -1;
  }
}

extern "C" int16_t LDRGETTEXT(int16_t port, int16_t type, char *buffer, int16_t size) {
  const LoadControl *lc = ControlOf(port);
  if (lc == nullptr) return LDR_ERR_PORT_RANGE;
  switch (type) {
    case LDR_TEXT_LOADER:
      return common::CopyText(ldr::RowOf(*lc).name, buffer, size);
    case LDR_TEXT_ADDRESS:
      return common::CopyText(
          (lc->loadAddress.empty() ? lc->settings.address : lc->loadAddress).c_str(), buffer, size);
    case LDR_TEXT_PROMPT:
      return common::CopyText(ldr::PromptOf(*lc).c_str(), buffer, size);
    case LDR_TEXT_DEVICE:
      return common::CopyText(lc->settings.device.c_str(), buffer, size);
    case LDR_TEXT_DETAIL:
      return common::CopyText(lc->detail.c_str(), buffer, size);
    default:
      return LDR_ERR_BAD_OPTION;
  }
}

extern "C" int16_t LDRGETSTEP(int16_t port, int16_t index, LdrStepRecord *record) {
  const LoadControl *lc = ControlOf(port);
  if (lc == nullptr) return LDR_ERR_PORT_RANGE;
  if (record == nullptr || index < 0 || static_cast<size_t>(index) >= lc->steps.size())
    return LDR_ERR_BAD_OPTION;
  *record = lc->steps[static_cast<size_t>(index)];
  if (lc->running && static_cast<size_t>(index) + 1 == lc->steps.size())
    record->endMs = PortTickCount() - lc->startTick;
  return LDR_OK;
}

extern "C" int16_t LDRGETLINE(int16_t port, int16_t index, int16_t *step, char *buffer,
                              int16_t size) {
  const LoadControl *lc = ControlOf(port);
  if (lc == nullptr) return LDR_ERR_PORT_RANGE;
  if (index < 0 || static_cast<size_t>(index) >= lc->lines.size()) return LDR_ERR_BAD_OPTION;
  const ldr::LineRecord &line = lc->lines[static_cast<size_t>(index)];
  if (step != nullptr) *step = line.step;
  return common::CopyText(line.text.c_str(), buffer, size);
}
