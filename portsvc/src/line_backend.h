// The private contract between the port core (queues, port table, PortWait)
// and the transports behind it. Each transport lives in its own file and is
// chosen by the device text in PortOpen; the core never asks which one it
// talks to.
#ifndef PORTSVC_LINE_BACKEND_H
#define PORTSVC_LINE_BACKEND_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "portsvc.h"

namespace portsvc {

// Outcome of a backend call: a count (>= 0) or a negative port code
// (PORT_ERR_HARDWARE when the line has gone away, PORT_ERR_SYSTEM with
// errno and text kept in LineError).
struct LineError {
  int code = 0;      // errno of the last failing system call, 0 if none
  std::string text;  // its text, for PortErrorText
};

class LineBackend {
 public:
  virtual ~LineBackend() = default;

  // Reads up to max bytes that the line has ready now; never blocks.
  // Answers the count (0 when nothing is there) or a negative code.
  virtual int32_t readSome(uint8_t *buffer, int32_t max, LineError &error) = 0;

  // Writes up to count bytes (count > 0) to the line without blocking.
  // Answers the count the line took (possibly 0) or a negative code.
  virtual int32_t writeSome(const uint8_t *buffer, int32_t count, LineError &error) = 0;

  // True when a read that answers fewer bytes than asked means the line
  // had no more at that moment (a tty, a socket), so the core need not read
  // again until a wait reports input. A line that turns what it reads into
  // fewer bytes (telnet commands taken out) answers false.
  virtual bool shortReadMeansEmpty() const { return false; }

  // True when the far end lets us send (CTS, or a simulated readiness).
  virtual bool sendReady() = 0;

  // Descriptor that PortWait polls for received bytes, or -1 for a backend
  // without one (the simulated cable).
  virtual int pollDescriptor() const { return -1; }

  // Descriptor that PortWait and PortClose poll (POLLOUT) for room to send;
  // the same as pollDescriptor() except where reading and writing use two
  // (standard input and output).
  virtual int writeDescriptor() const { return pollDescriptor(); }

  // PortWait's poll asked fd (one of the two descriptors above) for events
  // and answered revents (0: none of them), just before it moves the line:
  // a backend that polls before each read or write can take this answer in
  // place of its own, and one that tracks what its input holds learns of
  // new bytes.
  virtual void pollAnswered(int fd, short events, short revents) {
    (void)fd;
    (void)events;
    (void)revents;
  }

  // For backends without a descriptor: microseconds from nowUs (on
  // microsNow) until the next byte becomes readable on this end or the line
  // can take bytes again, or UINT64_MAX when nothing is scheduled.
  virtual uint64_t usUntilEvent(uint64_t nowUs) {
    (void)nowUs;
    return UINT64_MAX;
  }

  // True for a line that runs on the tick clock inside this process (the
  // simulated cable): it has no descriptor to poll, costs no system call to
  // move, and what one end sends reaches the other only when the sending
  // end's queue is moved, so the core moves every such line whenever it
  // moves one of them.
  virtual bool onTickClock() const { return false; }

  // Waits, at most timeout_ms, until the line has taken everything written
  // to it (tcdrain, or the simulated cable's own state). Answers 0 or a
  // negative code. Never flushes.
  virtual int16_t drain(int32_t timeout_ms, LineError &error) {
    (void)timeout_ms;
    (void)error;
    return 0;
  }

  // RTS/CTS hardware flow control; PORT_ERR_RANGE where the line has none.
  virtual int16_t setHardwareFlow(bool on, LineError &error) {
    (void)on;
    (void)error;
    return PORT_ERR_RANGE;
  }

  // The port dropped what it had queued but not yet written to the line.
  virtual void transmitQueueCleared() {}

  // Bytes the line has taken but not begun to send (the simulated cable
  // schedules what it takes at once); PortTxCount counts them as queued.
  virtual size_t unsentInLine() { return 0; }

  // At close, a line that schedules its own delivery (the simulated cable)
  // takes the whole rest of the transmit queue and answers true; the others
  // answer false and the core writes the rest out within the drain time.
  virtual bool takeRestAtClose(const uint8_t *pending, size_t count) {
    (void)pending;
    (void)count;
    return false;
  }

  // Restores what open changed and releases the line. Called once.
  virtual void close() = 0;
};

// Factories, one per transport file. Each parses its own device text and
// answers nullptr with code set to a negative port code when it cannot open.
// PortOpen passes openSimCable the text after "sim://" (it also sets the
// receive-queue size), openTcp the text after "socket://", openRfc2217 the
// text after "rfc2217://", openTty the whole path.
std::unique_ptr<LineBackend> openSimCable(const std::string &deviceText, int32_t baud,
                                          int16_t &code, LineError &error, int32_t &rxQueueSize);
std::unique_ptr<LineBackend> openTty(const std::string &path, int32_t baud, int16_t &code,
                                     LineError &error);
std::unique_ptr<LineBackend> openTcp(const std::string &hostPort, int16_t &code, LineError &error);
std::unique_ptr<LineBackend> openRfc2217(const std::string &hostPort, int32_t baud, int16_t &code,
                                         LineError &error);
std::unique_ptr<LineBackend> openStdio(int16_t &code, LineError &error);

}  // namespace portsvc

#endif
