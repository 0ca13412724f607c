// Placeholder until the port core lands: every port is closed.
#include "portsvc.h"

// Answers the port calls with fixed values and keeps no state, so no call can affect a later one.
// Even PortOpen answers PORT_ERR_NOT_OPEN, and the clock calls that return nothing do nothing.
extern "C" int16_t PortGetByte(int16_t port) { (void)port; return PORT_ERR_NOT_OPEN; }
// The buffer is left as it was, so only the code tells the caller that nothing was read.
extern "C" int16_t PortReadBlock(int16_t port, uint8_t *buffer, int16_t count) { (void)port; (void)buffer; (void)count; return PORT_ERR_NOT_OPEN; }
extern "C" int16_t PortPutByte(int16_t port, int16_t byte) { (void)port; (void)byte; return PORT_ERR_NOT_OPEN; }
extern "C" int16_t PortWriteBlock(int16_t port, const uint8_t *buffer, int16_t count) { (void)port; (void)buffer; (void)count; return PORT_ERR_NOT_OPEN; }
extern "C" int16_t PortRxClear(int16_t port) { (void)port; return PORT_ERR_NOT_OPEN; }
extern "C" int16_t PortRxCount(int16_t port) { (void)port; return PORT_ERR_NOT_OPEN; }
extern "C" int16_t PortTxCount(int16_t port) { (void)port; return PORT_ERR_NOT_OPEN; }
extern "C" int16_t PortTxClear(int16_t port) { (void)port; return PORT_ERR_NOT_OPEN; }
extern "C" int16_t PortSendReady(int16_t port) { (void)port; return PORT_ERR_NOT_OPEN; }
extern "C" int16_t PortOpen(int16_t port, const char *device, int32_t baud) { (void)port; (void)device; (void)baud; return PORT_ERR_NOT_OPEN; }
extern "C" int16_t PortClose(int16_t port) { (void)port; return PORT_ERR_NOT_OPEN; }
// Returns at once whatever the timeout, so a host loop that ignores the code would spin instead of
// sleeping.
extern "C" int16_t PortWait(int32_t timeout_ms) { (void)timeout_ms; return PORT_ERR_NOT_OPEN; }
// Stays 0 even after PortClockAdvance, so a loop waiting for ticks to pass would not end.
extern "C" uint32_t PortTickCount(void) { return 0; }
extern "C" void PortClockSimulate(uint32_t start) { (void)start;  }
extern "C" void PortClockAdvance(uint32_t ms) { (void)ms;  }
extern "C" void PortClockReal(void) {  }
extern "C" int16_t PortSetHardwareFlow(int16_t port, int16_t on) { (void)port; (void)on; return PORT_ERR_NOT_OPEN; }
// Writes no terminator either; the buffer must not be read as text after this answer.
extern "C" int16_t PortErrorText(int16_t port, char *buffer, int16_t size) { (void)port; (void)buffer; (void)size; return PORT_ERR_NOT_OPEN; }
// The caller's stats keep whatever they held before.
extern "C" int16_t PortSimGetStats(int16_t port, PortSimStats *stats) { (void)port; (void)stats; return PORT_ERR_NOT_OPEN; }
extern "C" int16_t PortSimSetReady(int16_t port, int16_t ready) { (void)port; (void)ready; return PORT_ERR_NOT_OPEN; }
extern "C" int16_t PortSimCut(int16_t port) { (void)port; return PORT_ERR_NOT_OPEN; }
