// The steps of a load, one function each, run by LDRDRIVER from one switch
// (driver.cpp), and the moves between them.
#ifndef LDRXFER_STEPS_H
#define LDRXFER_STEPS_H

#include <cstdint>
#include <string>

#include "load_control.h"

namespace ldr {

void StepPrompt(int16_t port, LoadControl &lc);
void StepLoadCommand(int16_t port, LoadControl &lc);
void StepRateSwitch(int16_t port, LoadControl &lc);
void StepTransfer(int16_t port, LoadControl &lc);
void StepRateReturn(int16_t port, LoadControl &lc);
void StepSize(int16_t port, LoadControl &lc);
void StepVerify(int16_t port, LoadControl &lc);
void StepThen(int16_t port, LoadControl &lc);
void StepRecover(int16_t port, LoadControl &lc);

// Begins step (its record, its first phase).
void Enter(LoadControl &lc, int16_t step);
// Ends the load with code.
void Finish(LoadControl &lc, int16_t code);
// The current step failed with code: the load recovers the prompt first
// unless the board is known to be at it, or recovering is of no use
// (atPrompt).
void Fail(LoadControl &lc, int16_t code, const std::string &detail, bool atPrompt);
// LDRCANCEL's work.
void Cancel(int16_t port, LoadControl &lc);

// ms until the load's next deadline or timer, -1 when none runs.
int64_t NextTimerMs(int16_t port, const LoadControl &lc);

// Whether the size the loader reports stands for the file (see the top of
// steps.cpp for the XMODEM pad).
bool SizeMatches(const LoadControl &lc, int64_t reported);

}  // namespace ldr

#endif
