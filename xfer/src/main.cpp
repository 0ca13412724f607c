// xfer: sends and receives files over serial lines with the block and
// plain-text engines.
#include <CLI/CLI.hpp>

#include <vector>

#include "cli.h"
#include "engine.h"
#include "exit_status.h"

int main(int argc, char **argv) {
  using namespace xfer;
  CLI::App app;
  DescribeProgram(app);
  const std::vector<Command> commands = {
      AddSendCommand(app),    AddReceiveCommand(app), AddTextSendCommand(app),
      AddCaptureCommand(app), AddDemoCommand(app),    AddPortsCommand(app),
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  InstallSignalHandlers();
  for (const Command &c : commands)
    if (c.parser->parsed()) return c.run();
  return kExitUsage;  // require_subcommand(1, 1) leaves no other way
}
