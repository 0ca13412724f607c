#include "cli/cli_habits.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cli/exit_status.h"

namespace xfer {

namespace {

size_t EditDistance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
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

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The option of c (or of the program, for those it takes anywhere) that
// name ("--port", "-p") stands for, or null.
const CLI::Option *FindOption(const CLI::App &app, const CLI::App &c, const std::string &name) {
  if (const CLI::Option *o = c.get_option_no_throw(name)) return o;
  return app.get_option_no_throw(name);
}

// The option name of c nearest to word: one that differs only in case
// first, else one at most two edits away (a leading part counts as one).
std::string NearestOption(const CLI::App &c, const std::string &word) {
  std::string best;
  size_t bestDistance = 3;
  const std::string lower = Lower(word);
  for (const CLI::Option *o : c.get_options()) {
    std::vector<std::string> names;
    for (const std::string &l : o->get_lnames()) names.push_back("--" + l);
    for (const std::string &sn : o->get_snames()) names.push_back("-" + sn);
    for (const std::string &n : names) {
      const std::string ln = Lower(n);
      // A short name is near only in another case: one letter is one edit
      // from every other.
      if ((n.size() == 2 || word.size() == 2) && ln != lower) continue;
      size_t d = ln == lower ? 0 : EditDistance(lower, ln);
      if (d > 0 && lower.size() > 3 && ln.rfind(lower, 0) == 0) d = 1;
      if (d < bestDistance) {
        bestDistance = d;
        best = n;
      }
    }
  }
  return best;
}

// The first option on the command line of command c that c does not have,
// or "": long ones up to their '=', each letter of a cluster of short ones
// up to one that takes a value (the rest is that value). The word after an
// option that takes a value is its value, whatever it looks like.
std::string UnknownOption(const CLI::App &app, const CLI::App &c,
                          const std::vector<std::string> &args) {
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    const std::string &a = args[i];
    if (a.size() < 2 || a[0] != '-') continue;
    const CLI::Option *taken = nullptr;
    if (a[1] == '-') {
      std::string name = a.substr(0, a.find('='));
      taken = FindOption(app, c, name);
      if (taken == nullptr) return name;
      if (a.find('=') != std::string::npos) continue;
    } else {
      if (std::isdigit(static_cast<unsigned char>(a[1])) != 0) continue;  // a number
      for (size_t k = 1; k < a.size(); ++k) {
        taken = FindOption(app, c, std::string("-") + a[k]);
        if (taken == nullptr) return std::string("-") + a[k];
        if (taken->get_type_size_min() > 0) break;
      }
      if (taken->get_type_size_min() > 0 && a.size() > 2) continue;  // -b9600
    }
    if (taken->get_type_size_min() > 0 && !taken->get_positional()) ++i;  // skip its value
  }
  return "";
}

}  // namespace

std::string NearestCommand(const std::vector<std::string> &commands, const std::string &word) {
  if (std::string c = FromLrzsz(word); !c.empty()) return c;
  std::string best;
  size_t bestDistance = 3;  // at most two edits away
  for (const std::string &c : commands) {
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
  for (const CLI::App *c : app.get_subcommands({})) {
    if (c->get_name() != first) continue;
    // Before the parser, which would name a missing --port first when
    // --port itself was mistyped.
    if (std::string bad = UnknownOption(app, *c, args); !bad.empty()) {
      // The receive clusters with lrzsz's -c get their own word below.
      const bool lrzszC = first == "receive" && bad == "-c";
      if (!lrzszC) {
        std::string message = "unknown option '" + bad + "'";
        if (std::string near = NearestOption(*c, bad); !near.empty())
          message += "; did you mean '" + near + "'?";
        message += " (xfer " + first + " --help lists the options)";
        UsageError(message);
        return kExitUsage;
      }
    }
  }
  if (first == "receive") {
    for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
      const std::string &a = args[i];
      // A cluster of flags such as -c or -yc, as rx -c and rb -c are typed.
      const bool flags = a.size() >= 2 && a[0] == '-' && a[1] != '-' &&
                         a.find_first_not_of("ykvqc", 1) == std::string::npos;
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
