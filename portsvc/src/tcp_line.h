// The TCP client line, with its connect time as a parameter for tests, and
// the connection itself for the lines that speak a protocol over TCP.
#ifndef PORTSVC_TCP_LINE_H
#define PORTSVC_TCP_LINE_H

#include <cstdint>
#include <memory>
#include <string>

#include "line_backend.h"

namespace portsvc {

// Longest time PortOpen spends connecting to a socket:// device.
constexpr int32_t kTcpConnectMs = 5000;

// openTcp with a connect time of connectMs instead of kTcpConnectMs.
std::unique_ptr<LineBackend> openTcpWithin(const std::string &hostPort, int32_t connectMs,
                                           int16_t &code, LineError &error);

// How a device text over TCP is written, for the messages about it.
struct TcpDeviceForm {
  const char *scheme;  // "socket://"
  const char *kind;    // "a TCP device": what a malformed text is told it should be
};

// Connects to the "HOST:PORT" of device (the scheme in front is optional)
// within connectMs and answers the raw TCP line, as socket:// has it: its
// messages name the device as scheme + HOST:PORT.
std::unique_ptr<LineBackend> openTcpLine(const TcpDeviceForm &form, const std::string &device,
                                         int32_t connectMs, int16_t &code, LineError &error);

}  // namespace portsvc

#endif
