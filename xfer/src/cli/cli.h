// The command line: each command adds its options to the program's parser
// and answers how to run it once the parse has filled them in.
#ifndef XFER_CLI_H
#define XFER_CLI_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "cli/options.h"

namespace xfer {

// One command of the program: its parser, and what runs it (answering the
// exit status) when the command line chose it.
struct Command {
  CLI::App *parser;
  std::function<int()> run;
};

// The program's name, its one-line description, --version and the footer.
void DescribeProgram(CLI::App &app);

Command AddSendCommand(CLI::App &app);
Command AddReceiveCommand(CLI::App &app);
Command AddTextSendCommand(CLI::App &app);
Command AddCaptureCommand(CLI::App &app);
Command AddDemoCommand(CLI::App &app);
Command AddPortsCommand(CLI::App &app);  // ports_command.cpp
Command AddLoadCommand(CLI::App &app);   // load_command.cpp

// Groups of options that several commands share.

// -p/--port, once, or up to 20 times when manyPorts.
void AddPortOption(CLI::App *c, std::vector<std::string> &ports, bool manyPorts);
// -b/--baud, and --rtscts.
void AddBaudOption(CLI::App *c, CommonOptions &o);
void AddFlowOption(CLI::App *c, CommonOptions &o);
// --report, -q/--quiet and -v/--verbose; --debug after them when debug is
// given (for a command without the engine settings).
void AddOutputOptions(CLI::App *c, bool &verbose, bool &quiet, std::string &report,
                      int *debug = nullptr);
// The block engine's settings that a sender or a receiver uses, and
// --debug, in a group of their own.
void AddSenderEngineOptions(CLI::App *c, EngineSettings &engine, int &debug);
void AddReceiverEngineOptions(CLI::App *c, EngineSettings &engine, int &debug);

// The ZMODEM engine's settings a sender or a receiver uses, in a group of
// their own (cli_zmodem.cpp).
void AddZmodemSenderOptions(CLI::App *c, ZmodemSettings &zm);
void AddZmodemReceiverOptions(CLI::App *c, ZmodemSettings &zm);

// Turns a BYTE argument (26, 0x1A or ^Z) into its number for the parser.
const CLI::Validator &ByteArgument();

// A BYTE option, held as its number (an int or an optional int).
template <typename T>
CLI::Option *AddByteOption(CLI::App *c, const std::string &name, T &value,
                           const std::string &description) {
  return c->add_option(name, value, description)->transform(ByteArgument())->type_name("BYTE");
}

}  // namespace xfer

#endif
