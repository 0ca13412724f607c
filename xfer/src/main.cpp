// xfer: sends and receives files over serial lines with the block and
// plain-text engines.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_habits.h"
#include "cli/exit_status.h"
#include "cli/program_version.h"
#include "sessions/engine.h"

int main(int argc, char **argv) {
  using namespace xfer;
  // The version alone is answered before the option tables are built:
  // they are most of what a start costs.
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::fputs("xfer " XFER_VERSION "\n", stdout);
    return 0;
  }
  CLI::App app;
  DescribeProgram(app);
  const std::vector<Command> commands = {
      AddSendCommand(app), AddReceiveCommand(app), AddTextSendCommand(app), AddCaptureCommand(app),
      AddDemoCommand(app), AddPortsCommand(app),   AddLoadCommand(app),
  };
  if (auto status = CatchHabits(app, std::vector<std::string>(argv + 1, argv + argc)))
    return *status;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    // One line that says what is wrong and where to look.
    std::string what = e.what();
    if (what.empty()) what = "this command line is not understood";
    UsageError(what + " (see --help)");
    return kExitUsage;
  }
  InstallSignalHandlers();
  for (const Command &c : commands)
    if (c.parser->parsed()) return c.run();
  return kExitUsage;  // require_subcommand(1, 1) leaves no other way
}
