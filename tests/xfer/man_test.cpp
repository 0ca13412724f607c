// The man page renders and names every option that --help names; the
// README shows each of them too.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "peer_process.h"
#include "xfer_process.h"

using namespace xfer_test;

namespace {

std::set<std::string> HelpOptions(const std::string &help) {
  std::set<std::string> names;
  // Option names start a help line: "  -p,--port DEVICE ..." or "  --rtscts".
  std::regex line(R"(^\s+((-[a-zA-Z0-9],)?--?[a-zA-Z0-9][a-zA-Z0-9-]*))");
  std::regex name(R"(--?[a-zA-Z0-9][a-zA-Z0-9-]*)");
  std::istringstream in(help);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    std::string head = m[1];
    for (auto it = std::sregex_iterator(head.begin(), head.end(), name);
         it != std::sregex_iterator(); ++it)
      names.insert(it->str());
  }
  return names;
}

TEST(XferManPage, RendersAndNamesEveryOptionOfHelp) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  XFER_REQUIRE_PROGRAM(!FindProgram("man").empty(), "man");
  Child man;
  ASSERT_TRUE(man.Start({FindProgram("man"), "-E", "ascii", "-l", XFER_MAN_PAGE}, dir.Path(),
                        std::chrono::seconds(30)));
  ASSERT_EQ(man.Wait(), 0) << man.Err();
  std::string page = man.Out();
  ASSERT_GT(page.size(), 2000u);
  for (const char *section :
       {"SYNOPSIS", "COMMANDS", "OPTIONS", "DEVICES", "REPORT", "EXIT STATUS", "EXAMPLES"})
    EXPECT_NE(page.find(section), std::string::npos) << section;

  size_t checked = 0;
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"send", "--help"},
                                        {"receive", "--help"},
                                        {"text-send", "--help"},
                                        {"capture", "--help"},
                                        {"demo", "--help"},
                                        {"load", "--help"}}) {
    std::string help;
    ASSERT_EQ(RunXfer(args, dir.Path(), nullptr, &help), 0);
    for (const std::string &opt : HelpOptions(help)) {
      ++checked;
      // An option stands as a word of its own: followed by a blank, a
      // comma, a bracket or the end of a line.
      std::regex word("(^|[\\s\\[,|(])" + std::regex_replace(opt, std::regex("-"), "\\-") +
                      "([\\s,\\]|)]|$)");
      EXPECT_TRUE(std::regex_search(page, word))
          << args[0] << ": " << opt << " is not in the man page";
    }
  }
  EXPECT_GT(checked, 40u) << "the help texts were read";
}

// Every command's help, the program's own first.
std::vector<std::string> HelpTexts(const std::string &dir) {
  std::vector<std::string> texts;
  for (const char *cmd : {"", "send", "receive", "text-send", "capture", "demo", "ports", "load"}) {
    std::vector<std::string> args = {"--help"};
    if (cmd[0] != '\0') args.insert(args.begin(), cmd);
    std::string help;
    EXPECT_EQ(RunXfer(args, dir, nullptr, &help), 0) << cmd;
    texts.push_back(help);
  }
  return texts;
}

TEST(XferReadme, ShowsEveryOptionOfHelp) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string readme = ReadText(XFER_README);
  ASSERT_GT(readme.size(), 10000u);
  size_t checked = 0;
  for (const std::string &help : HelpTexts(dir.Path())) {
    for (const std::string &opt : HelpOptions(help)) {
      if (opt == "-h" || opt == "--help") continue;
      ++checked;
      // As the README writes options: `--map`, `-b/--baud N`, [--wait S].
      std::regex word("(^|[\\s`\\[/(])" + std::regex_replace(opt, std::regex("-"), "\\-") +
                      "([\\s`\\]/,|)=]|$)");
      EXPECT_TRUE(std::regex_search(readme, word)) << opt << " is not in the README";
    }
  }
  EXPECT_GT(checked, 40u) << "the help texts were read";
}

}  // namespace
