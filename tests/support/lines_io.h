// Bounded reads and writes on a raw descriptor, for the test's side of a
// line. Each waits with poll for real I/O and gives up after timeoutMs.
#ifndef TESTS_SUPPORT_LINES_IO_H
#define TESTS_SUPPORT_LINES_IO_H

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace lines {

inline int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads until n bytes are in out, end of file, an error or the time is up.
// Answers what was read.
inline std::vector<uint8_t> readUpTo(int fd, size_t n, int timeoutMs) {
  std::vector<uint8_t> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t buffer[4096];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    size_t want = n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer;
    ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

// Waits at most timeoutMs for bytes to arrive, then takes what is there
// (up to max) without waiting further.
inline std::vector<uint8_t> readAvailable(int fd, size_t max, int timeoutMs) {
  std::vector<uint8_t> out;
  uint8_t buffer[4096];
  int wait = timeoutMs;
  while (out.size() < max) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    size_t want = max - out.size() < sizeof buffer ? max - out.size() : sizeof buffer;
    ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
    wait = 0;
  }
  return out;
}

// Reads one byte at a time until byte comes (true), or end of file, an
// error or the time is up (false); every byte read is appended to seen
// when one is given.
inline bool readUntil(int fd, uint8_t byte, int timeoutMs, std::vector<uint8_t> *seen = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    uint8_t b = 0;
    ssize_t got = ::read(fd, &b, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    if (seen != nullptr) seen->push_back(b);
    if (b == byte) return true;
  }
}

// Writes all of data; false when the time ran out or a write failed.
inline bool writeAll(int fd, const std::vector<uint8_t> &data, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// 0, 1, ..., 255.
inline std::vector<uint8_t> everyByte() {
  std::vector<uint8_t> v(256);
  for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// n bytes of a pattern that shows where a byte went missing or moved; salt
// draws another one.
inline std::vector<uint8_t> pattern(size_t n, uint32_t salt = 0) {
  std::vector<uint8_t> v(n);
  uint32_t x = 2463534242u ^ salt;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace lines

#endif
