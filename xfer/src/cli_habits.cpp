#include "cli_habits.h"

#include <algorithm>
#include <cstdio>

#include "exit_status.h"

namespace xfer {

namespace {

// Levenshtein distance in a single row: after round i, row[j] is the number of edits that turn the
// first i characters of a into the first j of b. A swap costs two, so "sned" is 2 away from
// "send".
size_t EditDistance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, since the next column needs it as its diagonal.
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::vector<std::string> CommandNames(const CLI::App &app) {
  std::vector<std::string> names;
  for (const CLI::App *c : app.get_subcommands({})) names.push_back(c->get_name());
  return names;
}

// The command an lrzsz program's name stands for.
std::string FromLrzsz(const std::string &word) {
  if (word == "sz") return "send -z";
  if (word == "rz") return "receive -z";
  if (word == "sx" || word == "sb") return "send";
  if (word == "rx" || word == "rb") return "receive";
  return "";
}

}  // namespace

std::string NearestCommand(const std::vector<std::string> &commands, const std::string &word) {
  if (std::string c = FromLrzsz(word); !c.empty()) return c;
  std::string best;
  size_t bestDistance = 3;  // at most two edits away
  for (const std::string &c : commands) {
    // A word that begins a command counts as one edit however much is missing: "cap" finds
    // capture, though four letters are lacking. On a tie the earlier command stays.
    const size_t d = c.rfind(word, 0) == 0 && !word.empty() ? 1 : EditDistance(word, c);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  return best;
}

std::optional<int> CatchHabits(const CLI::App &app, const std::vector<std::string> &args) {
  if (args.empty()) return std::nullopt;
  const std::vector<std::string> commands = CommandNames(app);
  const std::string &first = args[0];
  if (first == "help") {
    // "xfer help" and "xfer help COMMAND", as git and go have it.
    const CLI::App *target = &app;
    if (args.size() > 1) {
      for (const CLI::App *c : app.get_subcommands({}))
        if (c->get_name() == args[1]) target = c;
      if (target == &app) {
        UsageError("unknown command '" + args[1] + "'");
        return kExitUsage;
      }
    }
    // The program's name goes in as a prefix, so a command's usage line reads "xfer send" and not
    // just "send".
    std::fputs(target->help(target == &app ? "" : app.get_name()).c_str(), stdout);
    return kExitOk;
  }
  if (first[0] != '-' && std::find(commands.begin(), commands.end(), first) == commands.end()) {
    std::string message = "unknown command '" + first + "'";
    if (std::string near = NearestCommand(commands, first); !near.empty())
      message += "; did you mean '" + near + "'?";
    message += " (xfer --help lists the commands)";
    UsageError(message);
    return kExitUsage;
  }
  if (first == "receive") {
    // Words after "--" are file names, even when they look like flags.
    for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
      const std::string &a = args[i];
      // A cluster of flags such as -c or -yc, as rx -c and rb -c are typed.
      const bool flags = a.size() >= 2 && a[0] == '-' && a[1] != '-' &&
                         a.find_first_not_of("ykvqc", 1) == std::string::npos;
      // A cluster with a letter outside the set is left to the parser: in -pc the c is the value
      // of -p.
      if (flags && a.find('c') != std::string::npos) {
        UsageError(a +
                   ": xfer receive asks for CRC-16 already (lrzsz's -c); --checksum asks for "
                   "the 8-bit checksum");
        return kExitUsage;
      }
    }
  }
  return std::nullopt;
}

}  // namespace xfer
