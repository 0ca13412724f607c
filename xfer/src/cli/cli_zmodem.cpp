// The ZMODEM settings of send -z and receive -z: those that change what
// goes on the wire, as sz and rz have them.
#include "cli/cli.h"

namespace xfer {

namespace {

constexpr const char *kZmodemGroup = "ZMODEM settings (with -z)";

void AddCommonZmodemOptions(CLI::App *c, ZmodemSettings &zm, const char *escapeHelp) {
  c->add_flag(
       "--escape-controls", [&zm](int64_t) { zm.escapeControls = true; }, escapeHelp)
      ->group(kZmodemGroup);
  c->add_flag(
       "--crc16", [&zm](int64_t) { zm.crc32 = false; }, "Check data with CRC-16 instead of CRC-32")
      ->group(kZmodemGroup);
  c->add_option("--zm-timeout", zm.timeoutMs,
                "Silence before a header is sent again, 100..60000 ms (default 10000)")
      ->check(CLI::Range(100, 60000))
      ->type_name("MS")
      ->group(kZmodemGroup);
}

}  // namespace

void AddZmodemSenderOptions(CLI::App *c, ZmodemSettings &zm) {
  c->add_option("--subpacket", zm.subpacket, "Data bytes per subpacket, 32..8192 (default 1024)")
      ->check(CLI::Range(32, 8192))
      ->type_name("N")
      ->group(kZmodemGroup);
  c->add_option("--window", zm.window,
                "Bytes sent ahead of the receiver's acknowledgement, 256..1048576 (default: "
                "stream without a window unless the receiver announces a buffer)")
      ->check(CLI::Range(256, 1048576))
      ->type_name("N")
      ->group(kZmodemGroup);
  AddCommonZmodemOptions(c, zm, "Escape every control character on the line");
}

void AddZmodemReceiverOptions(CLI::App *c, ZmodemSettings &zm) {
  c->add_option("--rx-buffer", zm.rxBuffer,
                "Announce a buffer of N bytes: the sender waits for an acknowledgement every "
                "N bytes, 256..65535 (default: none, the sender streams)")
      ->check(CLI::Range(256, 65535))
      ->type_name("N")
      ->group(kZmodemGroup);
  AddCommonZmodemOptions(c, zm, "Ask the sender to escape every control character");
}

}  // namespace xfer
