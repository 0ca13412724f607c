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

// openRfc2217 with a connect time of connectMs and an answer time of
// answerMs instead of the defaults.
std::unique_ptr<LineBackend> openRfc2217Within(const std::string &hostPort, int32_t baud,
                                               int32_t connectMs, int32_t answerMs, int16_t &code,
                                               LineError &error);

}  // namespace portsvc

#endif
