// The bash completion script, sourced in bash: for each command line the
// test sets COMP_LINE, COMP_POINT, COMP_WORDS and COMP_CWORD as bash does
// (cutting words at ':' and '='), calls the completion function and reads
// COMPREPLY. The devices come from a /dev of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peer_programs.h"
#include "test_files.h"
#include "xfer_process.h"

using namespace xfer_test;
namespace fs = std::filesystem;

namespace {

// Sources the script, then completes each line given after it and prints
// the replies of each, sorted, on one line.
constexpr const char *kDriver = R"(
script=$1 work=$2
shift 2
source "$script"
cd "$work" || exit 1
COMP_WORDBREAKS=$' \t\n"'"'"'><=;|&(:'
for line in "$@"; do
  COMP_LINE=$line
  COMP_POINT=${#line}
  spaced=${line//:/ : }
  spaced=${spaced//=/ = }
  read -ra COMP_WORDS <<<"$spaced"
  [[ $line == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _xfer "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd' '
done
)";

TEST(XferCompletion, CommandsOptionsDevicesAndFiles) {
  const std::string bash = FindProgram("bash");
  XFER_REQUIRE_PROGRAM(!bash.empty(), "bash");
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const fs::path dev = fs::path(dir.Path()) / "dev", work = fs::path(dir.Path()) / "work";
  fs::create_directories(dev / "serial" / "by-id");
  fs::create_directories(dev / "pts");
  for (const char *name : {"ttyUSB0", "ttyS0", "tty", "tty1", "pts/3", "null"})
    std::ofstream(dev / name) << "";
  fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-FTDI_X-if00-port0");
  fs::create_directories(work / "in");
  for (const char *name : {"a.bin", "b.txt"}) std::ofstream(work / name) << "x";
  ::setenv("XFER_DEV_ROOT", dev.c_str(), 1);

  const std::string x = XFER_BINARY, d = dev.string();
  struct Case {
    std::string line;
    std::string replies;
  };
  const std::vector<Case> cases = {
      {x + " ", "capture demo load ports receive send text-send"},
      {x + " re", "receive"},
      {x + " -", "--help --version -V -h"},
      {x + " send --r", "--reply-wait --report --rtscts"},
      {x + " send --d", "--debug"},  // --dir is receive's
      {x + " receive --d", "--debug --dir"},
      {x + " ports -", "--help -h"},
      {x + " send -p ", "- " + d + "/pts/3 " + d + "/serial/by-id/usb-FTDI_X-if00-port0 " + d +
                            "/ttyS0 " + d + "/ttyUSB0 rfc2217:// sim:// socket://"},
      {x + " capture --port rf", "rfc2217://"},
      {x + " send -p rfc2217:", "//"},  // bash replaces only what follows the ':'
      {x + " send --port=s", "sim:// socket://"},
      {x + " send -b 1", "115200 19200"},
      {x + " send --report=a", "a.bin"},
      {x + " receive --dir ", "in"},
      {x + " send -k ", "a.bin b.txt in"},
      {x + " send --burst ", ""},                       // a number: no file names
      {x + " receive --overwrite ", "a.bin b.txt in"},  // a flag takes no value
      {x + " ports ", ""},
  };
  std::vector<std::string> argv = {bash, "-c", kDriver, "bash", XFER_COMPLETION, work.string()};
  for (const Case &c : cases) argv.push_back(c.line);
  Child run;
  ASSERT_TRUE(run.Start(argv, dir.Path(), std::chrono::seconds(60)));
  ASSERT_EQ(run.Wait(), 0) << run.Err();
  ::unsetenv("XFER_DEV_ROOT");

  std::istringstream out(run.Out());
  for (const Case &c : cases) {
    std::string got;
    std::getline(out, got);
    EXPECT_EQ(got, c.replies) << c.line.substr(x.size());
  }
  EXPECT_EQ(run.Err(), "");
}

}  // namespace
