// The TCP client line, with its connect time as a parameter for tests.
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

}  // namespace portsvc

#endif
