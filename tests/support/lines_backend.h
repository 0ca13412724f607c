// Moving bytes through a LineBackend directly, waiting on its descriptor
// with poll between tries (bounded), for the backend tests.
#ifndef TESTS_SUPPORT_LINES_BACKEND_H
#define TESTS_SUPPORT_LINES_BACKEND_H

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "line_backend.h"
#include "lines_io.h"

namespace lines {

// What a backend's open gives: the line, or the code and the reason it
// failed.
struct OpenedLine {
  std::unique_ptr<portsvc::LineBackend> line;
  int16_t code = 1;
  portsvc::LineError error;
};

// Reads from the backend until n bytes came, a negative answer or the
// time is up. last holds the last answer of readSome, lastError what the
// backend said about it.
inline std::vector<uint8_t> backendRead(portsvc::LineBackend &line, size_t n, int timeoutMs,
                                        int32_t *last = nullptr,
                                        portsvc::LineError *lastError = nullptr) {
  std::vector<uint8_t> out;
  portsvc::LineError error;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t buffer[4096];
  int32_t got = 0;
  while (out.size() < n) {
    size_t want = n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer;
    got = line.readSome(buffer, static_cast<int32_t>(want), error);
    if (got < 0) break;
    if (got > 0) {
      out.insert(out.end(), buffer, buffer + got);
      continue;
    }
    int left = msLeft(deadline);
    if (left == 0) break;
    pollfd p{line.pollDescriptor(), POLLIN, 0};
    ::poll(&p, 1, left);
  }
  if (last) *last = got;
  if (lastError) *lastError = error;
  return out;
}

// Writes all of data through the backend; false on a negative answer or
// when the time is up.
inline bool backendWrite(portsvc::LineBackend &line, const std::vector<uint8_t> &data,
                         int timeoutMs) {
  portsvc::LineError error;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < data.size()) {
    int32_t put =
        line.writeSome(data.data() + done, static_cast<int32_t>(data.size() - done), error);
    if (put < 0) return false;
    if (put > 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    int left = msLeft(deadline);
    if (left == 0) return false;
    pollfd p{line.writeDescriptor(), POLLOUT, 0};
    ::poll(&p, 1, left);
  }
  return true;
}

// Writes through the backend without waiting until the line takes no more.
// Answers the bytes taken; last holds the answer that stopped it (0 when
// the line was full, negative on failure).
inline size_t backendFill(portsvc::LineBackend &line, const std::vector<uint8_t> &data,
                          int32_t &last, portsvc::LineError &error) {
  size_t taken = 0;
  while ((last = line.writeSome(data.data() + taken, static_cast<int32_t>(data.size() - taken),
                                error)) > 0)
    taken += static_cast<size_t>(last);
  return taken;
}

}  // namespace lines

#endif
