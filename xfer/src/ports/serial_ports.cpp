#include "ports/serial_ports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

#include "text_util.h"

namespace xfer {

namespace fs = std::filesystem;

namespace {

// sysfs gives an attribute at most a page; nothing more of a file is read.
constexpr size_t kAttributeMax = 4096;

// The first line of a sysfs attribute, without surrounding blanks; empty
// when it cannot be read. Only a regular file is read (a FIFO or a device
// in the tree would block or act), and only its first page.
std::string Attribute(const fs::path &file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text(kAttributeMax, '\0');
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = read(fd, text.data(), text.size());
  close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::string line = text.substr(0, text.find('\n'));
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
}

// The name at the end of a symbolic link, or empty.
std::string LinkTargetName(const fs::path &link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

// The USB device a tty's device belongs to: the nearest folder at or above
// it, within sysRoot, that has a vendor and a product id.
fs::path UsbDeviceOf(const fs::path &device, const fs::path &sysRoot) {
  for (fs::path at = device; !at.empty() && at != sysRoot && at != at.parent_path();
       at = at.parent_path()) {
    std::error_code ec;
    if (fs::exists(at / "idVendor", ec) && fs::exists(at / "idProduct", ec)) return at;
  }
  return {};
}

// The device that drives a tty: newer kernels put the serial core's own
// port and controller devices (bus serial-base) between a UART's tty and
// the UART itself; those are passed over.
fs::path HardwareOf(const fs::path &device) {
  fs::path at = device;
  while (LinkTargetName(at / "subsystem") == "serial-base" && at.has_parent_path() &&
         at != at.parent_path())
    at = at.parent_path();
  return at;
}

// tty name -> its link under devRoot/serial/by-id.
std::map<std::string, std::string> ByIdLinks(const fs::path &devRoot) {
  std::map<std::string, std::string> links;
  std::error_code ec;
  const fs::path folder = devRoot / "serial" / "by-id";
  for (const auto &entry : fs::directory_iterator(folder, ec)) {
    const std::string tty = LinkTargetName(entry.path());
    if (!tty.empty()) links.emplace(tty, entry.path().string());
  }
  return links;
}

// Names compare by their text, then by their trailing number as a number:
// ttyS2 comes before ttyS10.
bool NaturalLess(const std::string &a, const std::string &b) {
  auto split = [](const std::string &s) {
    size_t digits = s.size();
    while (digits > 0 && s[digits - 1] >= '0' && s[digits - 1] <= '9') --digits;
    const std::string number = s.substr(digits);
    return std::make_tuple(s.substr(0, digits), number.size(), number);
  };
  return split(a) < split(b);
}

std::string OrDash(const std::string &s) { return s.empty() ? "-" : Escape(s); }

// Escape, and no blanks either, so that a line splits at its blanks.
std::string Word(const std::string &s) {
  std::string out;
  for (char c : Escape(s)) out += c == ' ' ? std::string("\\x20") : std::string(1, c);
  return out;
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string &sysRoot,
                                            const std::string &devRoot) {
  std::vector<SerialPortInfo> ports;
  const auto byId = ByIdLinks(devRoot);
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(sysRoot, ec);
  for (const auto &entry : fs::directory_iterator(fs::path(sysRoot) / "class" / "tty", ec)) {
    const fs::path &tty = entry.path();
    std::error_code linkError;
    const fs::path device = fs::canonical(tty / "device", linkError);
    if (linkError) continue;  // virtual: a console, a pty, the console device
    // A serial port that no UART answers (the placeholders of the on-board
    // driver) has type 0.
    if (Attribute(tty / "type") == "0") continue;
    SerialPortInfo port;
    port.name = tty.filename().string();
    port.path = (fs::path(devRoot) / port.name).string();
    port.driver = LinkTargetName(HardwareOf(device) / "driver");
    const fs::path usb = UsbDeviceOf(device, root);
    if (!usb.empty()) {
      port.usbId = Attribute(usb / "idVendor") + ":" + Attribute(usb / "idProduct");
      port.serial = Attribute(usb / "serial");
    }
    if (auto link = byId.find(port.name); link != byId.end()) port.byId = link->second;
    ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end(), [](const SerialPortInfo &a, const SerialPortInfo &b) {
    return NaturalLess(a.name, b.name);
  });
  return ports;
}

std::string FormatPortTable(const std::vector<SerialPortInfo> &ports) {
  std::vector<std::vector<std::string>> rows = {{"DEVICE", "DRIVER", "USB ID", "SERIAL", "BY-ID"}};
  for (const auto &p : ports)
    rows.push_back(
        {Escape(p.path), OrDash(p.driver), OrDash(p.usbId), OrDash(p.serial), OrDash(p.byId)});
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto &row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  std::string out;
  for (const auto &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string FormatPortLines(const std::vector<SerialPortInfo> &ports) {
  std::string out;
  for (const auto &p : ports) {
    out += Word(p.path);
    const std::pair<const char *, const std::string *> fields[] = {
        {"driver", &p.driver}, {"usb", &p.usbId}, {"serial", &p.serial}, {"by-id", &p.byId}};
    for (const auto &[key, value] : fields)
      if (!value->empty()) out += std::string(" ") + key + "=" + Word(*value);
    out += "\n";
  }
  return out;
}

}  // namespace xfer
