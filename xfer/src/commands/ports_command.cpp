// `xfer ports`: the serial ports of this machine, from sysfs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/cli.h"
#include "cli/exit_status.h"
#include "ports/serial_ports.h"

namespace xfer {

namespace {

// A folder from the environment (for tests, which build a tree of their
// own), or the system's.
std::string RootFrom(const char *variable, const char *system) {
  const char *value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : system;
}

int RunPorts() {
  const auto ports =
      ListSerialPorts(RootFrom("XFER_SYSFS_ROOT", "/sys"), RootFrom("XFER_DEV_ROOT", "/dev"));
  if (ports.empty()) {
    std::fprintf(stderr, "xfer: no serial ports found\n");
    return kExitOk;
  }
  const std::string text = isatty(STDOUT_FILENO) ? FormatPortTable(ports) : FormatPortLines(ports);
  std::fputs(text.c_str(), stdout);
  return kExitOk;
}

}  // namespace

Command AddPortsCommand(CLI::App &app) {
  CLI::App *c = app.add_subcommand(
      "ports", "List the serial ports of this machine: device, driver, USB id, serial, by-id name");
  return {c, [] { return RunPorts(); }};
}

}  // namespace xfer
