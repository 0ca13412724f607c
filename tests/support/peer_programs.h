// The programs that tests run beside the engines: independent protocol
// peers (lrzsz's sx, rx, sb and rb; python3-xmodem under /usr/bin/python3)
// and the tools a test needs (man, sh ...).
//
// A test whose program is missing skips, so a bare machine still runs the
// rest. With XFER_REQUIRE_PEERS=1 in the environment (scripts/test.sh sets
// it, so CI does) a missing program fails the test instead: there a skip
// would hide that the peers never ran.
//
//   const std::string rx = xfer_test::FindProgram("/usr/bin/rx");
//   XFER_REQUIRE_PROGRAM(!rx.empty(), "lrzsz's rx");
#ifndef XFER_TESTS_SUPPORT_PEER_PROGRAMS_H
#define XFER_TESTS_SUPPORT_PEER_PROGRAMS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace xfer_test {

// The full path of an executable, or the empty text when it is not there.
// An absolute name is checked as it stands; a bare name is looked up in
// /usr/bin, /bin and then PATH.
inline std::string FindProgram(const std::string &name) {
  auto executable = [](const std::string &p) { return ::access(p.c_str(), X_OK) == 0; };
  if (!name.empty() && name[0] == '/') return executable(name) ? name : std::string();
  std::vector<std::string> dirs = {"/usr/bin", "/bin"};
  if (const char *path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':'))
      if (!d.empty()) dirs.push_back(d);
  }
  for (const auto &d : dirs) {
    const std::string p = d + "/" + name;
    if (executable(p)) return p;
  }
  return std::string();
}

// Whether XFER_REQUIRE_PEERS=1 asks for every program to be there.
inline bool ProgramsRequired() {
  const char *v = std::getenv("XFER_REQUIRE_PEERS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// The Python of the system packages, where python3-xmodem is installed.
constexpr const char *kSystemPython = "/usr/bin/python3";

// Whether kSystemPython is there and can import xmodem.
inline bool PythonXmodemPresent() {
  if (FindProgram(kSystemPython).empty()) return false;
  const std::string probe = std::string(kSystemPython) + " -c 'import xmodem' >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

// Python that a peer script starts with: the line is its standard input
// and output, read and written as the xmodem module asks. getc answers
// None when size bytes do not come within timeout seconds.
constexpr const char *kPythonLineIo = R"PY(
import os, select, sys, time

def getc(size, timeout=1):
    data = b''
    end = time.monotonic() + timeout
    while len(data) < size:
        left = end - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([0], [], [], left)
        if not ready:
            return None
        chunk = os.read(0, size - len(data))
        if not chunk:
            return None
        data += chunk
    return data

def putc(data, timeout=1):
    os.write(1, data)
    return len(data)
)PY";

}  // namespace xfer_test

// Ends the test (or its SetUp) when a program it needs is absent (present
// is false): a skip, or a failure under XFER_REQUIRE_PEERS=1.
#define XFER_REQUIRE_PROGRAM(present, what)                                           \
  do {                                                                                \
    if (!(present)) {                                                                 \
      if (::xfer_test::ProgramsRequired())                                            \
        FAIL() << (what) << " is missing, and XFER_REQUIRE_PEERS=1 needs every peer"; \
      GTEST_SKIP() << (what) << " is not installed";                                  \
    }                                                                                 \
  } while (0)

#endif
