// Option groups that several commands share.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "cli/cli.h"
#include "text_util.h"

namespace xfer {

namespace {

// Takes 26, 0x1A or ^Z and hands the parser its decimal number.
const CLI::Validator kByte(
    [](std::string &s) -> std::string {
      std::optional<int> b = ParseByte(s);
      if (!b) return "not a byte: give 0..255, 0x00..0xFF or ^X notation";
      s = std::to_string(*b);
      return std::string();
    },
    "BYTE");

bool AllDigits(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// Rates people mean when they type one short.
constexpr long kCommonRates[] = {300,    1200,    2400,    4800,    9600,    19200,
                                 38400,  57600,   115200,  230400,  460800,  500000,
                                 921600, 1000000, 1500000, 2000000, 3000000, 4000000};
constexpr long kMostRate = 4000000;

// The common rate nearest to n.
long NearestRate(long n) {
  long best = kCommonRates[0];
  for (long r : kCommonRates)
    if (std::labs(r - n) < std::labs(best - n)) best = r;
  return best;
}

// A line rate. A typo in a number ("115k", "9600x") gets the rate it
// most likely meant; lrzsz's -b means binary, so "-b fw.bin" is a file
// name where a rate belongs, and the message says so.
const CLI::Validator kRate(
    [](std::string &s) -> std::string {
      if (AllDigits(s) && s.size() <= 7 && std::stol(s) <= kMostRate) return std::string();
      if (AllDigits(s)) return "a line rate of at most 4000000 bits per second";
      std::error_code ec;
      const bool numberLike =
          s.find_first_of("0123456789+-") == 0 && s.find_first_of("./") == std::string::npos;
      const bool fileLike = !numberLike || std::filesystem::exists(s, ec);
      if (fileLike)
        return "'" + s +
               "' is no line rate: -b is the rate here (lrzsz's -b, binary, is how xfer always "
               "sends); give the file without -b";
      const size_t digits = s.find_first_not_of("0123456789");
      if (digits > 0 && digits <= 7) {
        long n = std::stol(s.substr(0, digits));
        const std::string rest = s.substr(digits);
        if (rest == "k" || rest == "K") n = NearestRate(n * 1000);
        if (rest == "M") n = NearestRate(n * 1000000);
        if (n > 0 && n <= kMostRate) return s + ": did you mean " + std::to_string(n) + "?";
      }
      return s + ": not a rate: give bits per second, such as 115200";
    },
    "N");

constexpr const char *kEngineGroup = "Engine settings";

CLI::Option *AddDebugOption(CLI::App *c, int &debug) {
  return c->add_option("--debug", debug, "Detail of the engine's lines with -v, 0..3 (default 1)")
      ->check(CLI::Range(0, 3))
      ->type_name("N");
}

}  // namespace

void AddPortOption(CLI::App *c, std::vector<std::string> &ports, bool manyPorts) {
  const std::string device =
      "The line: a tty path (/dev/ttyUSB0), socket://HOST:PORT, rfc2217://HOST:PORT, "
      "sim://NAME, or '-' for standard input and output";
  c->add_option("-p,--port", ports, manyPorts ? device + "; up to 20 times" : device)
      ->required()
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("DEVICE");
}

void AddBaudOption(CLI::App *c, CommonOptions &o) {
  c->add_option("-b,--baud", o.baud, "Line rate in bits per second (default 115200; 0 keeps it)")
      ->default_val(115200)
      ->check(kRate)
      ->type_name("N");
}

void AddFlowOption(CLI::App *c, CommonOptions &o) {
  c->add_flag("--rtscts", o.rtscts, "Use RTS/CTS hardware flow control");
}

void AddOutputOptions(CLI::App *c, bool &verbose, bool &quiet, std::string &report, int *debug) {
  c->add_option("--report", report,
                "Write a JSON summary per port and file to FILE ('-' for standard output)")
      ->type_name("FILE");
  c->add_flag("-q,--quiet", quiet, "No progress display and no summary; failures still show");
  c->add_flag("-v,--verbose", verbose, "Show the engine's message lines on standard error");
  if (debug != nullptr) AddDebugOption(c, *debug);
}

static void AddRecoveryOption(CLI::App *c, EngineSettings &engine) {
  c->add_flag_callback(
       "--no-recovery", [&engine] { engine.recovery = false; },
       "End the transfer at the first silence, broken block or CAN instead of asking again "
       "or sending again")
      ->group(kEngineGroup);
}

void AddSenderEngineOptions(CLI::App *c, EngineSettings &engine, int &debug) {
  c->add_option("--timeout-unit", engine.timeoutUnitMs,
                "Unit of the engine's waits, 1..32767 ms (default 1000)")
      ->check(CLI::Range(1, 32767))
      ->type_name("MS")
      ->group(kEngineGroup);
  c->add_option("--startup-timeout", engine.startupTimeoutS,
                "How long to wait for the receiver to start, 1..32767 s (default 60)")
      ->check(CLI::Range(1, 32767))
      ->type_name("S")
      ->group(kEngineGroup);
  c->add_option("--burst", engine.burst,
                "Most block bytes handed to the port at once, 1..1023 (default: a whole block)")
      ->check(CLI::Range(1, 1023))
      ->type_name("N")
      ->group(kEngineGroup);
  c->add_option("--burst-sleep", engine.burstSleepMs,
                "Pause after each burst, 0..4999 ms (default 0)")
      ->check(CLI::Range(0, 4999))
      ->type_name("MS")
      ->group(kEngineGroup);
  c->add_option("--first-block-hold", engine.firstBlockHoldMs,
                "Pause before the check value of each file's first block, 0..32767 ms "
                "(default " +
                    std::to_string(kDefaultFirstBlockHoldMs) + ")")
      ->check(CLI::Range(0, 32767))
      ->type_name("MS")
      ->group(kEngineGroup);
  c->add_option("--eot-wait", engine.eotWaitMs,
                "Wait for the answer to an end of file before it goes again, 1..32767 ms "
                "(default " +
                    std::to_string(kDefaultEotWaitMs) + ")")
      ->check(CLI::Range(1, 32767))
      ->type_name("MS")
      ->group(kEngineGroup);
  c->add_option("--reply-wait", engine.replyWaitMs,
                "Wait for the answer to a block before it goes again, 1..32767 ms (default " +
                    std::to_string(kDefaultReplyWaitMs) + ")")
      ->check(CLI::Range(1, 32767))
      ->type_name("MS")
      ->group(kEngineGroup);
  AddRecoveryOption(c, engine);
  AddByteOption(c, "--pad", engine.pad, "Filler of a short last block (default 0x1A)")
      ->group(kEngineGroup);
  AddDebugOption(c, debug)->default_val(1)->group(kEngineGroup);
}

void AddReceiverEngineOptions(CLI::App *c, EngineSettings &engine, int &debug) {
  c->add_option("--timeout-unit", engine.timeoutUnitMs,
                "Unit of the engine's waits, 1..32767 ms (default 1000)")
      ->check(CLI::Range(1, 32767))
      ->type_name("MS")
      ->group(kEngineGroup);
  c->add_option("--wait-factor", engine.waitFactor,
                "Time units between start characters and before a block, 1..10 (default 4)")
      ->check(CLI::Range(1, 10))
      ->type_name("N")
      ->group(kEngineGroup);
  AddRecoveryOption(c, engine);
  AddDebugOption(c, debug)->default_val(1)->group(kEngineGroup);
}

const CLI::Validator &ByteArgument() { return kByte; }

}  // namespace xfer
