// Command lines that people bring from other tools, caught before the
// parser sees them: a misspelt command, "help", lrzsz's options.
#ifndef XFER_CLI_HABITS_H
#define XFER_CLI_HABITS_H

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace xfer {

// Looks at the command line before it is parsed. Answers the exit status
// when the line has been dealt with here (help printed, or a message for a
// habit that would otherwise give a puzzling parse error), or nothing when
// the parser is to take it.
std::optional<int> CatchHabits(const CLI::App &app, const std::vector<std::string> &args);

// The command nearest to word (a typo, or an lrzsz program's name), or ""
// when none is near.
std::string NearestCommand(const std::vector<std::string> &commands, const std::string &word);

}  // namespace xfer

#endif
