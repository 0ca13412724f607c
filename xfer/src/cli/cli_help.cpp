#include "cli/cli_help.h"

#include <sstream>

namespace xfer {

namespace {
constexpr size_t kNameColumn = 26;  // where descriptions begin
}  // namespace

std::string Wrap(const std::string &text, size_t width, size_t firstIndent, size_t indent) {
  std::string out;
  std::istringstream paragraphs(text);
  std::string paragraph;
  bool first = true;
  while (std::getline(paragraphs, paragraph)) {
    std::istringstream words(paragraph);
    std::string word, line(first ? firstIndent : indent, ' ');
    size_t bare = line.size();  // the line holds only its indent
    for (; words >> word;) {
      if (line.size() > bare && line.size() + 1 + word.size() > width) {
        out += line + "\n";
        line.assign(indent, ' ');
        bare = indent;
      }
      if (line.size() > bare) line += ' ';
      line += word;
    }
    out += line + "\n";
    first = false;
  }
  return out;
}

HelpFormatter::HelpFormatter() { column_width(kNameColumn); }

std::string HelpFormatter::make_option_opts(const CLI::Option *opt) const {
  if (opt->get_type_size() == 0) return "";
  // The value's name alone: the ranges and defaults are in the description.
  std::string type = opt->get_type_name();
  type = type.substr(0, type.find(':'));
  return type.empty() ? "" : " " + type;
}

std::string HelpFormatter::make_option(const CLI::Option *opt, bool is_positional) const {
  std::string left = "  " + make_option_name(opt, is_positional);
  if (!is_positional) left += make_option_opts(opt);
  if (is_positional && opt->get_expected_max() > 1) left += "...";
  const std::string desc = make_option_desc(opt);
  if (left.size() + 2 > kNameColumn) {
    return left + "\n" + Wrap(desc, kHelpWidth, kNameColumn, kNameColumn);
  }
  // The description starts on the name's line, wrapped as if indented.
  return left + Wrap(desc, kHelpWidth, kNameColumn, kNameColumn).substr(left.size());
}

std::string HelpFormatter::make_subcommand(const CLI::App *sub) const {
  std::string left = "  " + sub->get_display_name();
  std::string out =
      left + std::string(left.size() < kNameColumn ? kNameColumn - left.size() : 1, ' ');
  const std::string wrapped = Wrap(sub->get_description(), kHelpWidth, out.size(), kNameColumn);
  return out + wrapped.substr(out.size());
}

std::string HelpFormatter::make_description(const CLI::App *app) const {
  const std::string d = app->get_description();
  return d.empty() ? "" : Wrap(d, kHelpWidth, 0, 0);
}

std::string HelpFormatter::make_footer(const CLI::App *app) const {
  const std::string f = app->get_footer();
  return f.empty() ? "" : "\n" + Wrap(f, kHelpWidth, 0, 0);
}

void UseHelpFormatter(CLI::App &app) { app.formatter(std::make_shared<HelpFormatter>()); }

}  // namespace xfer
