// Option groups that several commands share.
#include "cli.h"
#include "text_util.h"

namespace xfer {

namespace {

// Takes 26, 0x1A or ^Z and hands the parser its decimal number.
const CLI::Validator kByte(
    [](std::string &s) -> std::string {
      // ParseByte reads the notation; whatever it cannot read comes back empty and turns into the
      // error text below.
      std::optional<int> b = ParseByte(s);
      if (!b) return "not a byte: give 0..255, 0x00..0xFF or ^X notation";
      // Validators get the argument by reference, so this rewrite is what CLI11 converts
      // afterwards: "0x1A" goes on as "26".
      s = std::to_string(*b);
      // To CLI11 an empty string means the value passed; other text is shown as the error.
      return std::string();
    },
    "BYTE");

// Answers the option so that callers can go on chaining: the engine groups add a default and a
// heading, AddOutputOptions leaves it as it is. CLI11 keeps a reference to debug and writes to it
// while parsing, so the variable must outlive the parse; the same holds for the other variables
// bound in these functions.
CLI::Option *AddDebugOption(CLI::App *c, int &debug) {
  return c->add_option("--debug", debug, "Detail of the engine's lines with -v, 0..3 (default 1)")
      ->check(CLI::Range(0, 3))
      ->type_name("N");
}

}  // namespace

void AddPortOption(CLI::App *c, std::vector<std::string> &ports, bool manyPorts) {
  const std::string device =
      "Device: a tty or pty path, socket://HOST:PORT, rfc2217://HOST:PORT, - for standard "
      "input/output, or sim://NAME";
  c->add_option("-p,--port", ports, manyPorts ? device + "; up to 20 times" : device)
      ->required()
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("DEVICE");
}

void AddLineOptions(CLI::App *c, CommonOptions &o) {
  c->add_option("-b,--baud", o.baud, "Line rate in bits per second (0 keeps the line's setting)")
      ->default_val(115200)
      ->check(CLI::Range(0, 4000000))
      ->type_name("N");
  c->add_flag("--rtscts", o.rtscts, "Use RTS/CTS hardware flow control");
}

void AddEngineOptions(CLI::App *c, EngineSettings &engine, int &debug) {
  c->add_option("--timeout-unit", engine.timeoutUnitMs,
                "Unit of the engine's waits, in ms (default 1000)")
      ->check(CLI::Range(1, 32767))
      ->type_name("MS");
  c->add_option("--startup-timeout", engine.startupTimeoutS,
                "How long a sender waits for the receiver, in s (default 60)")
      ->check(CLI::Range(1, 32767))
      ->type_name("S");
  c->add_option("--wait-factor", engine.waitFactor,
                "Receiver's wait for a block, in timeout units, 1..10 (default 4)")
      ->check(CLI::Range(1, 10))
      ->type_name("N");
  c->add_option("--burst", engine.burst,
                "Most block bytes handed to the port at once, 1..1023 (default 1024)")
      ->check(CLI::Range(1, 1023))
      ->type_name("N");
  c->add_option("--burst-sleep", engine.burstSleepMs,
                "Pause after each burst, 0..4999 ms (default 0)")
      ->check(CLI::Range(0, 4999))
      ->type_name("MS");
  c->add_option("--first-block-hold", engine.firstBlockHoldMs,
                "Pause before the check value of each file's first block, 0..32767 ms "
                "(default " +
                    std::to_string(kDefaultFirstBlockHoldMs) + ")")
      ->check(CLI::Range(0, 32767))
      ->type_name("MS");
  c->add_option("--eot-wait", engine.eotWaitMs,
                "Wait for the answer to an end of file before it goes again, 1..32767 ms "
                "(default " +
                    std::to_string(kDefaultEotWaitMs) + ")")
      ->check(CLI::Range(1, 32767))
      ->type_name("MS");
  AddByteOption(c, "--pad", engine.pad, "Filler byte of a short last block (default 0x1A)");
  AddDebugOption(c, debug)->default_val(1);
}

void AddOutputOptions(CLI::App *c, bool &verbose, bool &quiet, std::string &report, int *debug) {
  c->add_flag("-v,--verbose", verbose, "Show the engine's message lines on standard error");
  if (debug != nullptr) AddDebugOption(c, *debug);
  c->add_flag("-q,--quiet", quiet, "No progress display and no summary");
  c->add_option("--report", report,
                "Write a JSON summary per port and file to FILE (- for standard output)")
      ->type_name("FILE");
}

// kByte is built during static initialisation, so the initialiser of a static object in another
// source must not call this.
const CLI::Validator &ByteArgument() { return kByte; }

}  // namespace xfer
