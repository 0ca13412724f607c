// What the reference sender and receiver share: the port they talk to, the
// result of their run, and the few port calls every step makes.
#ifndef XFER_TESTS_SUPPORT_REFERENCE_END_H
#define XFER_TESTS_SUPPORT_REFERENCE_END_H

#include <portsvc.h>

#include <cstdint>

#include "reference_wire.h"

namespace refpeer {

class ReferenceEnd {
 public:
  bool Done() const { return result_ != kRefRunning; }
  // kRefRunning until done, then kRefOk or a failure of reference_wire.h.
  int Result() const { return result_; }

 protected:
  // A new run on port.
  void Begin(int16_t port) {
    port_ = port;
    result_ = kRefRunning;
  }

  bool Running() const { return result_ == kRefRunning; }

  static bool Elapsed(uint32_t since, uint32_t ms) { return PortTickCount() - since > ms; }

  // Ends the run with code, after two CANs when cancel is set.
  void Fail(int code, bool cancel) {
    if (cancel) {
      PortPutByte(port_, kCan);
      PortPutByte(port_, kCan);
    }
    result_ = code;
  }

  // The run ends with code unless it has ended already.
  void Finish(int code) {
    if (result_ == kRefRunning) result_ = code;
  }

  // Takes one byte: 0..255, -1 when none waits (a port failure ends the run).
  int Take() {
    const int16_t b = PortGetByte(port_);
    if (b >= 0) return b;
    if (b != PORT_NO_DATA) Fail(kRefLine, false);
    return -1;
  }

  // Hands one byte to the port (a port failure ends the run).
  void Put(uint8_t b) {
    if (PortPutByte(port_, b) < 0) Fail(kRefLine, false);
  }

  int16_t Port() const { return port_; }

 private:
  int16_t port_ = 0;
  int result_ = kRefRunning;
};

}  // namespace refpeer

#endif
