// The look of every --help: option names and their value's name on the
// left, the description wrapped on the right, no line wider than 80
// columns.
#ifndef XFER_CLI_HELP_H
#define XFER_CLI_HELP_H

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace xfer {

// Widest line a help text has.
constexpr size_t kHelpWidth = 80;

class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter();
  std::string make_option(const CLI::Option *opt, bool is_positional) const override;
  std::string make_option_opts(const CLI::Option *opt) const override;
  std::string make_subcommand(const CLI::App *sub) const override;
  std::string make_description(const CLI::App *app) const override;
  std::string make_footer(const CLI::App *app) const override;
};

// Puts the formatter on app (its subcommands take it when they are added
// afterwards).
void UseHelpFormatter(CLI::App &app);

// text wrapped to width columns, each line after the first indented by
// indent blanks (the first by firstIndent), each ended by a newline.
std::string Wrap(const std::string &text, size_t width, size_t firstIndent, size_t indent);

}  // namespace xfer

#endif
