// LDRDRIVER and LDRCANCEL: one step of a port's load, from one switch.
#include "ldrxfer.h"
#include "load_control.h"
#include "steps.h"

extern "C" int16_t LDRDRIVER(int16_t port) {
  ldr::LoadControl *lc = ldr::ControlOf(port);
  if (lc == nullptr) return LDR_ERR_PORT_RANGE;
  if (!lc->running) return LDR_STEP_IDLE;
  switch (lc->step) {
    case LDR_STEP_PROMPT:
      ldr::StepPrompt(port, *lc);  // next: LOAD_COMMAND, or the end (no prompt)
      break;
    case LDR_STEP_LOAD_COMMAND:
      ldr::StepLoadCommand(port, *lc);  // next: TRANSFER, RATE_SWITCH, RECOVER
      break;
    case LDR_STEP_RATE_SWITCH:
      ldr::StepRateSwitch(port, *lc);  // next: TRANSFER, RECOVER
      break;
    case LDR_STEP_TRANSFER:
      ldr::StepTransfer(port, *lc);  // next: RATE_RETURN, SIZE, RECOVER
      break;
    case LDR_STEP_RATE_RETURN:
      ldr::StepRateReturn(port, *lc);  // next: SIZE, RECOVER
      break;
    case LDR_STEP_SIZE:
      ldr::StepSize(port, *lc);  // next: VERIFY, THEN, the end
      break;
    case LDR_STEP_VERIFY:
      ldr::StepVerify(port, *lc);  // next: THEN, the end
      break;
    case LDR_STEP_THEN:
      ldr::StepThen(port, *lc);  // next: the end, RECOVER
      break;
    case LDR_STEP_RECOVER:
      ldr::StepRecover(port, *lc);  // next: the end
      break;
    default:
      ldr::Finish(*lc, LDR_ERR_LAST);
      break;
  }
  return lc->running ? lc->step : LDR_STEP_IDLE;
}

extern "C" int16_t LDRCANCEL(int16_t port) {
  ldr::LoadControl *lc = ldr::ControlOf(port);
  if (lc == nullptr) return LDR_ERR_PORT_RANGE;
  ldr::Cancel(port, *lc);
  return LDR_OK;
}
