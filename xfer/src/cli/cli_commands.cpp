// The program's commands: their options, and how each one is run.
#include <cstdlib>
#include <memory>

#include "cli/cli.h"
#include "cli/cli_help.h"
#include "cli/exit_status.h"
#include "cli/program_version.h"
#include "files/line_map.h"

namespace xfer {

void DescribeProgram(CLI::App &app) {
  UseHelpFormatter(app);
  app.description(
      "xfer: file transfer over serial lines: XMODEM, XMODEM-1K, YMODEM batch, ZMODEM, plain "
      "text");
  app.name("xfer");
  app.set_version_flag("-V,--version", std::string("xfer ") + XFER_VERSION);
  app.require_subcommand(1, 1);
  app.footer(
      "Run 'xfer COMMAND --help' for a command's options; 'man xfer' for more.\n"
      "Exit status: 0 success, 1 a transfer failed, 2 a usage error or a file or device that "
      "cannot be used, 130 after SIGINT, 143 after SIGTERM, 129 after SIGHUP.");
}

namespace {

// Every command answers --version too, wherever it stands.
CLI::App *AddCommand(CLI::App &app, const char *name, const char *description) {
  CLI::App *c = app.add_subcommand(name, description);
  c->set_version_flag("-V,--version", std::string("xfer ") + XFER_VERSION)->group("");
  return c;
}

}  // namespace

Command AddSendCommand(CLI::App &app) {
  auto o = std::make_shared<SendOptions>();
  CLI::App *c =
      AddCommand(app, "send", "Send files: XMODEM (one file), a YMODEM (-y) or ZMODEM (-z) batch");
  AddPortOption(c, o->common.ports, true);
  c->add_flag("-k,--1k", o->oneK, "Send 1024-byte blocks (XMODEM-1K, YMODEM-1K)");
  c->add_flag("-y,--ymodem", o->ymodem,
              "Send the files as a YMODEM batch: names, sizes, times and modes go along");
  c->add_flag("-z,--zmodem", o->zmodem,
              "Send the files as a ZMODEM batch: streamed, a damaged stretch sent again from "
              "where the receiver asks")
      ->excludes("--ymodem")
      ->excludes("--1k");
  AddBaudOption(c, o->common);
  AddOutputOptions(c, o->common.verbose, o->common.quiet, o->common.report);
  AddFlowOption(c, o->common);
  c->add_flag_callback(
      "--no-times", [o] { o->common.engine.fileInfo = false; },
      "Batch: announce each file's name and size only, without its time and mode");
  AddSenderEngineOptions(c, o->common.engine, o->common.debug);
  AddZmodemSenderOptions(c, o->zm);
  c->add_option("FILE", o->files, "Files to send")->required()->type_name("FILE");
  return {c, [o] { return o->zmodem ? RunZmodemSend(*o) : RunSend(*o); }};
}

Command AddReceiveCommand(CLI::App &app) {
  auto o = std::make_shared<ReceiveOptions>();
  auto overwrite = std::make_shared<bool>(false), rename = std::make_shared<bool>(false);
  CLI::App *c = AddCommand(
      app, "receive", "Receive files: XMODEM into FILE, or a YMODEM (-y) or ZMODEM (-z) batch");
  AddPortOption(c, o->common.ports, true);
  c->add_flag("-y,--ymodem", o->ymodem, "Receive a YMODEM batch under the names the sender gives");
  c->add_flag("-g,--streaming", o->streaming,
              "YMODEM-g: the sender streams its blocks without waiting for answers; the first "
              "bad block fails the whole transfer (clean lines only; implies -y)");
  CLI::Option *zmodem =
      c->add_flag("-z,--zmodem", o->zmodem,
                  "Receive a ZMODEM batch under the names the sender gives (as rz does)")
          ->excludes("--ymodem")
          ->excludes("--streaming");
  c->add_flag("--resume", o->zm.resume,
              "ZMODEM: continue NAME.part from a failed run when the sender confirms its bytes "
              "(CRC-32); otherwise the file starts over")
      ->needs(zmodem);
  CLI::Option *dir = c->add_option("--dir", o->dir,
                                   "Folder a batch is received into (default: the current folder)")
                         ->type_name("DIR");
  c->add_flag("--overwrite", *overwrite, "Replace a file that has the received file's name")
      ->excludes(c->add_flag("--rename", *rename,
                             "Keep both, storing the received file as NAME.1, NAME.2, ..."));
  AddBaudOption(c, o->common);
  AddOutputOptions(c, o->common.verbose, o->common.quiet, o->common.report);
  c->add_option("--wait", o->waitS,
                "Give up when no sender has begun within S seconds, 0: never (default 120)")
      ->check(CLI::Range(0, 86400))
      ->type_name("S");
  c->add_flag("--checksum", o->checksum,
              "Ask for the 8-bit checksum (start with NAK); CRC-16 is the default");
  c->add_flag("--strip-pad", o->stripPad,
              "XMODEM: cut the 0x1A filler off the end of the last block (unsafe for a binary "
              "file that may end in 0x1A bytes)");
  c->add_flag_callback(
      "--no-times", [o] { o->common.engine.fileInfo = false; },
      "Batch: leave the times and modes the sender announces unused");
  AddFlowOption(c, o->common);
  AddReceiverEngineOptions(c, o->common.engine, o->common.debug);
  AddZmodemReceiverOptions(c, o->zm);
  c->add_option("FILE", o->file,
                "XMODEM: the file to write (with -y: the batch's one file goes there)")
      ->type_name("FILE");
  return {
      c, [o, overwrite, rename, dir] {
        o->dirGiven = dir->count() > 0;
        if (o->streaming && o->checksum)
          return UsageError("-g streams CRC-16 blocks: --checksum does not go with it");
        o->ymodem = o->ymodem || o->streaming;
        o->collision = *overwrite ? Collision::kOverwrite
                       : *rename  ? Collision::kRename
                                  : Collision::kKeep;
        if (o->stripPad && (o->ymodem || o->zmodem))
          return UsageError("--strip-pad is for XMODEM: a batch file ends at its announced size");
        if (o->zmodem && o->checksum)
          return UsageError("--checksum is for XMODEM and YMODEM: ZMODEM checks with CRC-32");
        return o->zmodem ? RunZmodemReceive(*o) : RunReceive(*o);
      }};
}

Command AddTextSendCommand(CLI::App &app) {
  auto o = std::make_shared<TextSendOptions>();
  auto map = std::make_shared<std::string>();
  CLI::App *c =
      AddCommand(app, "text-send", "Send a text file as it is, paced, optionally under XON/XOFF");
  AddPortOption(c, o->common.ports, false);
  AddBaudOption(c, o->common);
  AddOutputOptions(c, o->common.verbose, o->common.quiet, o->common.report);
  c->add_option("--char-delay", o->charDelayMs,
                "Pause per character, 0..1023 ms (taken in bursts of 32)")
      ->check(CLI::Range(0, 1023))
      ->type_name("MS");
  c->add_option("--line-delay", o->lineDelayMs, "Pause after each line, 0..32767 ms (default 0)")
      ->check(CLI::Range(0, 32767))
      ->type_name("MS");
  c->add_option("--map", *map,
                std::string("How line ends go out, comma-separated: ") + kLineMapNames)
      ->type_name("MAPS");
  AddByteOption(c, "--end", o->endByte, "Byte sent after the text");
  c->add_flag("--xonxoff", o->xonxoff, "Obey XON/XOFF from the other side");
  c->add_flag("--echo", o->echo, "Echo the text's lines on standard error");
  AddFlowOption(c, o->common);
  c->add_option("FILE", o->file, "Text file to send")->required()->type_name("FILE");
  return {c, [o, map] {
            std::string error;
            o->map = map->empty() ? 0 : ParseLineMap(*map, error);
            if (o->map < 0) return UsageError("--map " + *map + ": " + error);
            return RunTextSend(*o);
          }};
}

Command AddCaptureCommand(CLI::App &app) {
  auto o = std::make_shared<CaptureOptions>();
  CLI::App *c = AddCommand(app, "capture",
                           "Capture what arrives into FILE until CAN, silence, Ctrl-C or --end");
  AddPortOption(c, o->common.ports, false);
  AddBaudOption(c, o->common);
  AddOutputOptions(c, o->common.verbose, o->common.quiet, o->common.report);
  AddByteOption(c, "--end", o->endByte, "Byte that ends the capture (default: none)");
  c->add_option("--first-wait", o->firstWaitS, "Seconds to wait for the first byte (default 30)")
      ->check(CLI::Range(1, 32767))
      ->type_name("S");
  c->add_option("--idle", o->idleS, "Seconds of silence that end the capture (default 10)")
      ->check(CLI::Range(1, 32767))
      ->type_name("S");
  c->add_flag("--xonxoff", o->xonxoff, "Hold the sender back with XON/XOFF when the queue fills");
  c->add_flag("--echo", o->echo, "Echo the captured lines on standard error");
  AddFlowOption(c, o->common);
  c->add_option("FILE", o->file,
                "File to write (an existing one is replaced once the first byte arrives)")
      ->required()
      ->type_name("FILE");
  return {c, [o] { return RunCapture(*o); }};
}

Command AddDemoCommand(CLI::App &app) {
  auto o = std::make_shared<DemoOptions>();
  CLI::App *c = AddCommand(
      app, "demo",
      "Send a YMODEM-1K batch across a simulated cable inside this process and check every byte");
  c->add_option("-b,--baud", o->baud, "Rate of the simulated line (default 115200; 0: no limit)")
      ->check(CLI::Range(0, 100000000))
      ->type_name("N");
  c->add_flag("-g,--streaming", o->streaming,
              "The receivers ask for YMODEM-g: blocks go without waiting for answers");
  c->add_flag("-z,--zmodem", o->zmodem, "The pairs speak ZMODEM instead of YMODEM-1K")
      ->excludes("--streaming");
  c->add_option("--latency", o->latencyMs, "Delay of every byte on the wire, in ms (default 0)")
      ->check(CLI::Range(0, 10000))
      ->type_name("MS");
  c->add_option("--flip", o->flip, "Probability per byte of a flipped bit, e.g. 0.0001 (default 0)")
      ->check(CLI::Validator(
          [](const std::string &s) -> std::string {
            // NaN passes any comparison with the bounds: only a number between them counts.
            const double v = std::strtod(s.c_str(), nullptr);
            return v >= 0.0 && v <= 0.1 ? std::string() : "a rate between 0 and 0.1";
          },
          "0..0.1"))
      ->type_name("RATE");
  c->add_option("--seed", o->seed, "Seed of the line's faults and of the sample files (default 1)")
      ->type_name("N");
  c->add_option("--pairs", o->pairs,
                "Cables side by side, each with a sending and a receiving port, 1..10")
      ->check(CLI::Range(1, 10))
      ->type_name("N");
  c->add_option("--fault", o->faults,
                "PAIR:OPTIONS, extra cable options for one pair, e.g. 3:cut=5000")
      ->expected(1)
      ->allow_extra_args(false)
      ->type_name("PAIR:OPTIONS");
  c->add_flag("--keep", o->keep, "Keep the received files and show where they are");
  AddOutputOptions(c, o->verbose, o->quiet, o->report, &o->debug);
  c->add_option("FILE", o->files, "Files to send (default: sample files made for the run)")
      ->type_name("FILE");
  return {c, [o] { return RunDemo(*o); }};
}

}  // namespace xfer
