// xfer load: its options.
#include <memory>

#include "cli/cli.h"
#include "cli/load_options.h"
#include "cli/program_version.h"

namespace xfer {

Command AddLoadCommand(CLI::App &app) {
  auto o = std::make_shared<LoadOptions>();
  CLI::App *c = app.add_subcommand(
      "load", "Load FILE into a board through its boot loader's prompt and verify its CRC-32");
  c->set_version_flag("-V,--version", std::string("xfer ") + XFER_VERSION)->group("");
  AddPortOption(c, o->common.ports, true);
  AddBaudOption(c, o->common);
  c->add_option("--addr", o->address,
                "Load address as the loader takes it (default: the loader's own)")
      ->type_name("ADDR");
  c->add_flag("--xmodem", o->xmodem, "Load with XMODEM-1K (loadx) instead of YMODEM-1K (loady)");
  c->add_option("--load-baud", o->loadBaud,
                "Load at this rate, then come back to the console's (default: the console's)")
      ->check(CLI::Range(1, 4000000))
      ->type_name("N");
  c->add_option("--prompt", o->prompt, "The loader's prompt (default: the loader's, \"=> \")")
      ->type_name("TEXT");
  c->add_option("--then", o->then,
                "A command to type after the load, in order; the prompt is awaited between "
                "them, not after the last")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("CMD");
  c->add_flag_callback(
      "--no-verify", [o] { o->verify = false; }, "Skip the loader's CRC-32 of what it loaded");
  c->add_option("--loader", o->loader, "The boot loader: u-boot (default)")->type_name("NAME");
  c->add_option("--timeout", o->timeoutS,
                "Longest wait for each answer of the loader, 1..600 s (default 10)")
      ->check(CLI::Range(1, 600))
      ->type_name("S");
  AddOutputOptions(c, o->common.verbose, o->common.quiet, o->common.report);
  c->get_option("--verbose")->description("Show the boot loader's lines on standard error");
  c->add_option("FILE", o->file, "The image to load")->required()->type_name("FILE");
  return {c, [o] { return RunLoad(*o); }};
}

}  // namespace xfer
