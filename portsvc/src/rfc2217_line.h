// The remote serial port line (rfc2217://HOST:PORT), with its waits as
// parameters for tests.
#ifndef PORTSVC_RFC2217_LINE_H
#define PORTSVC_RFC2217_LINE_H

#include <cstdint>
#include <memory>
#include <string>

#include "line_backend.h"

namespace portsvc {

// Longest time PortOpen and PortSetHardwareFlow wait for the server's
// answers to the Telnet options and the port settings.
constexpr int32_t kRfc2217AnswerMs = 5000;

// Most bytes of Telnet commands owed to the server (answers to its
// requests, our settings) that its connection may hold back; past them the
// line fails with PORT_ERR_SYSTEM, since a server that keeps asking and
// never reads would otherwise grow the backlog without end.
constexpr size_t kRfc2217MaxOwed = 65536;

// openRfc2217 with a connect time of connectMs and an answer time of
// answerMs instead of the defaults.
std::unique_ptr<LineBackend> openRfc2217Within(const std::string &hostPort, int32_t baud,
                                               int32_t connectMs, int32_t answerMs, int16_t &code,
                                               LineError &error);

}  // namespace portsvc

#endif
