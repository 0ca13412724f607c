// The serial ports of the machine as the kernel lists them in sysfs, and
// the two ways `xfer ports` shows them.
#ifndef XFER_SERIAL_PORTS_H
#define XFER_SERIAL_PORTS_H

#include <string>
#include <vector>

namespace xfer {

struct SerialPortInfo {
  std::string name;    // "ttyUSB0"
  std::string path;    // "/dev/ttyUSB0"
  std::string driver;  // "ftdi_sio", "cdc_acm", "serial"; empty when none is bound
  std::string usbId;   // "0403:6001" for a USB adapter, else empty
  std::string serial;  // the USB serial number, when the adapter has one
  std::string byId;    // "/dev/serial/by-id/usb-...", when the system made one
};

// The ttys under sysRoot/class/tty that stand for hardware: those with a
// device link, except serial ports that no UART answers (type 0). Virtual
// consoles and ptys have no device link and are left out. Paths are given
// under devRoot ("/dev" on a running system). Sorted by name, ttyS2 before
// ttyS10. An unreadable or missing tree gives an empty list. Attributes
// are read only from regular files, a page (4096 bytes) at most.
std::vector<SerialPortInfo> ListSerialPorts(const std::string &sysRoot, const std::string &devRoot);

// A table with a heading row, for a person at a terminal.
std::string FormatPortTable(const std::vector<SerialPortInfo> &ports);

// One line per port for scripts: the path, then "key=value" for what is
// known (driver, usb, serial, by-id), separated by single blanks.
std::string FormatPortLines(const std::vector<SerialPortInfo> &ports);

}  // namespace xfer

#endif
