// `xfer ports` over a sysfs and /dev tree of the test's own: a USB adapter
// with its by-id link, a USB modem without a serial number, on-board UARTs
// in the old and the new kernel layout, and what must be left out (a UART
// placeholder, a virtual console, a pty).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pty_pair.h"
#include "test_files.h"
#include "wait_until.h"
#include "xfer_process.h"

using namespace xfer_test;
namespace fs = std::filesystem;

namespace {

class XferPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    sys = fs::path(dir.Path()) / "sys";
    dev = fs::path(dir.Path()) / "dev";
    fs::create_directories(sys / "class" / "tty");
    fs::create_directories(dev);
    ::setenv("XFER_SYSFS_ROOT", sys.c_str(), 1);
    ::setenv("XFER_DEV_ROOT", dev.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XFER_SYSFS_ROOT");
    ::unsetenv("XFER_DEV_ROOT");
  }

  // A folder under sys/devices with attribute files (name=value).
  fs::path Device(const std::string &path,
                  std::initializer_list<std::pair<const char *, const char *>> attributes = {}) {
    fs::path at = sys / "devices" / path;
    fs::create_directories(at);
    for (const auto &[name, value] : attributes) std::ofstream(at / name) << value << "\n";
    return at;
  }
  // A relative symbolic link at link to target, as sysfs and udev make them.
  static void Link(const fs::path &link, const fs::path &target) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(fs::relative(target, link.parent_path()), link);
  }
  // The tty folder of name under device, its class link, and its device link.
  fs::path Tty(const std::string &name, const fs::path &device) {
    fs::path tty = device / "tty" / name;
    fs::create_directories(tty);
    Link(sys / "class" / "tty" / name, tty);
    Link(tty / "device", device);
    return tty;
  }
  fs::path Bus(const std::string &bus, const std::string &driver = "") {
    return driver.empty() ? sys / "bus" / bus : sys / "bus" / bus / "drivers" / driver;
  }

  void BuildMachine() {
    // A USB serial adapter: the tty hangs off the adapter's port device.
    Device("pci0000:00/usb1/1-2",
           {{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", "A50285BI"}});
    fs::path adapter = Device("pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0");
    Link(adapter / "driver", Bus("usb-serial", "ftdi_sio"));
    Tty("ttyUSB0", adapter);
    Link(dev / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
         dev / "ttyUSB0");
    // A USB modem (CDC ACM) without a serial number.
    Device("pci0000:00/usb1/1-3", {{"idVendor", "2e8a"}, {"idProduct", "000a"}});
    fs::path modem = Device("pci0000:00/usb1/1-3/1-3:1.0");
    Link(modem / "driver", Bus("usb", "cdc_acm"));
    Tty("ttyACM0", modem);
    // An on-board UART as newer kernels show it, behind the serial core's
    // own controller and port devices.
    fs::path uart = Device("pnp0/00:05");
    Link(uart / "driver", Bus("pnp", "serial"));
    Link(uart / "subsystem", Bus("pnp"));
    fs::path ctrl = Device("pnp0/00:05/00:05:0");
    Link(ctrl / "subsystem", Bus("serial-base"));
    fs::path port = Device("pnp0/00:05/00:05:0/00:05:0.0");
    Link(port / "subsystem", Bus("serial-base"));
    Link(port / "driver", Bus("serial-base", "port"));
    std::ofstream(Tty("ttyS2", port) / "type") << "4\n";
    // One in the older layout, and a placeholder that no UART answers.
    fs::path old = Device("pnp0/00:06");
    Link(old / "driver", Bus("pnp", "serial"));
    std::ofstream(Tty("ttyS10", old) / "type") << "4\n";
    fs::path platform = Device("platform/serial8250");
    Link(platform / "driver", Bus("platform", "serial8250"));
    std::ofstream(Tty("ttyS1", platform) / "type") << "0\n";
    // Virtual: no device link.
    for (const char *name : {"tty1", "ptyp0", "console"}) {
      fs::path v = Device(std::string("virtual/tty/") + name);
      Link(sys / "class" / "tty" / name, v);
    }
  }

  TempDir dir;
  fs::path sys, dev;
};

TEST_F(XferPorts, OneLinePerHardwarePortForScripts) {
  BuildMachine();
  std::string out, err;
  ASSERT_EQ(RunXfer({"ports"}, dir.Path(), &err, &out), 0) << err;
  const std::string d = dev.string();
  EXPECT_EQ(out, d + "/ttyACM0 driver=cdc_acm usb=2e8a:000a\n" +  //
                     d + "/ttyS2 driver=serial\n" +               //
                     d + "/ttyS10 driver=serial\n" +              //
                     d + "/ttyUSB0 driver=ftdi_sio usb=0403:6001 serial=A50285BI by-id=" + d +
                     "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n");
  EXPECT_EQ(err, "");
}

TEST_F(XferPorts, ATableOnATerminal) {
  BuildMachine();
  PtyPair pty{PtyMode::kRaw};
  ASSERT_TRUE(pty.ok());
  PtyReader screen(pty.master());
  Child x;
  ASSERT_TRUE(x.Start(XferArgv({"ports"}), dir.Path(), std::chrono::seconds(30), -1, pty.slave()));
  ASSERT_EQ(x.Wait(), 0) << x.Err();
  std::string text;
  WaitUntil([&] { return (text = screen.Text()).find("ttyUSB0") != std::string::npos; },
            std::chrono::seconds(5));
  std::istringstream lines(text);
  std::string heading, acm;
  std::getline(lines, heading);
  std::getline(lines, acm);
  EXPECT_EQ(heading.rfind("DEVICE", 0), 0u) << text;
  for (const char *column : {"DRIVER", "USB ID", "SERIAL", "BY-ID"}) {
    SCOPED_TRACE(column);
    ASSERT_NE(heading.find(column), std::string::npos) << text;
  }
  // Columns line up, and what a port lacks shows as "-".
  EXPECT_EQ(acm.find("cdc_acm"), heading.find("DRIVER")) << text;
  EXPECT_EQ(acm.find("2e8a:000a"), heading.find("USB ID")) << text;
  EXPECT_EQ(acm.find("-", heading.find("SERIAL")), heading.find("SERIAL")) << text;
  EXPECT_NE(text.find("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"), std::string::npos) << text;
  EXPECT_EQ(text.find("ttyS1 "), std::string::npos) << text;
}

// A tree that is not what the kernel makes: a FIFO where an attribute is
// (never opened, so never waited on) and an attribute far larger than a
// page (only its first page is read).
TEST_F(XferPorts, OnlyRegularAttributesAreReadAndAPageOfEach) {
  BuildMachine();
  ASSERT_EQ(::mkfifo((sys / "devices/pci0000:00/usb1/1-3/serial").c_str(), 0600), 0);
  std::ofstream(sys / "devices/pci0000:00/usb1/1-2/serial") << std::string(1 << 20, 'A');
  std::string out, err;
  ASSERT_EQ(RunXfer({"ports"}, dir.Path(), &err, &out, std::chrono::seconds(10)), 0) << err;
  const std::string d = dev.string();
  EXPECT_EQ(out.rfind(d + "/ttyACM0 driver=cdc_acm usb=2e8a:000a\n", 0), 0u) << out.substr(0, 200);
  const size_t serial = out.find("serial=A");
  ASSERT_NE(serial, std::string::npos) << out.substr(0, 200);
  EXPECT_EQ(out.find_first_not_of('A', serial + 7) - (serial + 7), 4096u);
}

TEST_F(XferPorts, NoPortsSaysSoAndSucceeds) {
  std::string out, err;
  EXPECT_EQ(RunXfer({"ports"}, dir.Path(), &err, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("no serial ports"), std::string::npos) << err;
}

}  // namespace
