// The steps of the driver's states. Each runs one state's step, sets the
// next State and answers what PLNDRIVER answers: kEnded when the step ended
// the transfer through FailTransfer, kRunning otherwise.
#ifndef PLNXFER_STEPS_H
#define PLNXFER_STEPS_H

#include <cstdint>

namespace pln {

// Sending (send_steps.cpp).
int16_t SendOpen();
int16_t SendRead();
int16_t SendWaitXon();
int16_t SendBurst();
int16_t SendPause();
int16_t SendEnd();

// Capturing (capture_steps.cpp).
int16_t RecvClear();
int16_t RecvCreate();
int16_t RecvWaitFirst();
int16_t RecvCapture();
int16_t RecvWrite();
int16_t RecvEnd();

// Adds one to the byte count; the count wraps rather than overflows.
inline void CountByte(int32_t &count) {
  count = static_cast<int32_t>(static_cast<uint32_t>(count) + 1u);
}

}  // namespace pln

#endif
