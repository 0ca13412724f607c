// xfer: sends and receives files over serial lines with the block and
// plain-text engines.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "engine.h"
#include "options.h"
#include "text_util.h"

namespace {

using namespace xfer;

const CLI::Validator kByte(
    [](std::string &s) -> std::string {
      return ParseByte(s) ? std::string() : "not a byte: give 0..255, 0x00..0xFF or ^X notation";
    },
    "BYTE");

// Options every transfer command has. Their integer settings are kept in
// plain ints here and moved into the optional engine settings after parsing.
struct Raw {
  int timeoutUnit = 0, startupTimeout = 0, waitFactor = 0, burst = 0, burstSleep = 0;
  std::string pad;
  CLI::Option *timeoutUnitOpt = nullptr, *startupTimeoutOpt = nullptr, *waitFactorOpt = nullptr,
              *burstOpt = nullptr, *burstSleepOpt = nullptr, *padOpt = nullptr;
};

void AddCommon(CLI::App *c, CommonOptions &o, Raw &raw, bool blockEngine, bool manyPorts) {
  c->add_option("-p,--port", o.ports,
                manyPorts
                    ? "Device: a tty or pty path, socket://HOST:PORT, - for standard input/output, "
                      "or sim://NAME; up to 20 times"
                    : "Device: a tty or pty path, socket://HOST:PORT, - for standard input/output, "
                      "or sim://NAME")
      ->required()
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("DEVICE");
  c->add_option("-b,--baud", o.baud, "Line rate in bits per second (0 keeps the line's setting)")
      ->default_val(115200)
      ->check(CLI::Range(0, 4000000))
      ->type_name("N");
  c->add_flag("--rtscts", o.rtscts, "Use RTS/CTS hardware flow control");
  if (blockEngine) {
    raw.timeoutUnitOpt = c->add_option("--timeout-unit", raw.timeoutUnit,
                                       "Unit of the engine's waits, in ms (default 1000)")
                             ->check(CLI::Range(1, 32767))
                             ->type_name("MS");
    raw.startupTimeoutOpt =
        c->add_option("--startup-timeout", raw.startupTimeout,
                      "How long a sender waits for the receiver, in s (default 60)")
            ->check(CLI::Range(1, 32767))
            ->type_name("S");
    raw.waitFactorOpt =
        c->add_option("--wait-factor", raw.waitFactor,
                      "Receiver's wait for a block, in timeout units, 1..10 (default 4)")
            ->check(CLI::Range(1, 10))
            ->type_name("N");
    raw.burstOpt =
        c->add_option("--burst", raw.burst,
                      "Most block bytes handed to the port at once, 1..1023 (default 1024)")
            ->check(CLI::Range(1, 1023))
            ->type_name("N");
    raw.burstSleepOpt = c->add_option("--burst-sleep", raw.burstSleep,
                                      "Pause after each burst, 0..4999 ms (default 0)")
                            ->check(CLI::Range(0, 4999))
                            ->type_name("MS");
    raw.padOpt = c->add_option("--pad", raw.pad, "Filler byte of a short last block (default 0x1A)")
                     ->check(kByte)
                     ->type_name("BYTE");
    c->add_option("--debug", o.debug, "Detail of the engine's lines with -v, 0..3 (default 1)")
        ->default_val(1)
        ->check(CLI::Range(0, 3))
        ->type_name("N");
  }
  c->add_flag("-v,--verbose", o.verbose, "Show the engine's message lines on standard error");
  c->add_flag("-q,--quiet", o.quiet, "No progress display and no summary");
  c->add_option("--report", o.report,
                "Write a JSON summary per port and file to FILE (- for standard output)")
      ->type_name("FILE");
}

void Finalize(CommonOptions &o, const Raw &raw) {
  if (raw.timeoutUnitOpt && raw.timeoutUnitOpt->count()) o.engine.timeoutUnitMs = raw.timeoutUnit;
  if (raw.startupTimeoutOpt && raw.startupTimeoutOpt->count())
    o.engine.startupTimeoutS = raw.startupTimeout;
  if (raw.waitFactorOpt && raw.waitFactorOpt->count()) o.engine.waitFactor = raw.waitFactor;
  if (raw.burstOpt && raw.burstOpt->count()) o.engine.burst = raw.burst;
  if (raw.burstSleepOpt && raw.burstSleepOpt->count()) o.engine.burstSleepMs = raw.burstSleep;
  if (raw.padOpt && raw.padOpt->count()) o.engine.pad = *ParseByte(raw.pad);
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "xfer: file transfer over serial lines (XMODEM, XMODEM-1K, YMODEM batch, plain text)",
      "xfer"};
  app.set_version_flag("--version", std::string("xfer ") + XFER_VERSION);
  app.require_subcommand(1, 1);
  app.footer(
      "Run 'xfer COMMAND --help' for a command's options; 'man xfer' for more.\n"
      "Exit status: 0 success, 1 a transfer failed, 2 a usage error or a file or device that\n"
      "cannot be used, 130 after SIGINT, 143 after SIGTERM.");

  SendOptions send;
  Raw sendRaw;
  CLI::App *cSend =
      app.add_subcommand("send", "Send files: XMODEM (one file) or a YMODEM batch (-y)");
  AddCommon(cSend, send.common, sendRaw, true, true);
  cSend->add_flag("-k,--1k", send.oneK, "Send 1024-byte blocks");
  cSend->add_flag("-y,--ymodem", send.ymodem,
                  "Send the files as a YMODEM batch (names and sizes go along)");
  cSend->add_option("FILE", send.files, "Files to send")->required()->type_name("FILE");

  ReceiveOptions recv;
  Raw recvRaw;
  bool overwrite = false, rename = false;
  CLI::App *cRecv =
      app.add_subcommand("receive", "Receive files: XMODEM into FILE, or a YMODEM batch (-y)");
  AddCommon(cRecv, recv.common, recvRaw, true, true);
  cRecv->add_flag("--checksum", recv.checksum,
                  "Ask for the 8-bit checksum (start with NAK) instead of CRC-16");
  cRecv->add_flag("-y,--ymodem", recv.ymodem,
                  "Receive a YMODEM batch under the names the sender gives");
  cRecv
      ->add_option("--dir", recv.dir,
                   "Folder a batch is received into (default: the current folder)")
      ->type_name("DIR");
  auto *ow = cRecv->add_flag("--overwrite", overwrite,
                             "Batch: replace a file that has the received file's name");
  auto *rn = cRecv->add_flag("--rename", rename,
                             "Batch: keep both, storing the received file as NAME.1, NAME.2, ...");
  ow->excludes(rn);
  cRecv
      ->add_option("FILE", recv.file,
                   "XMODEM: the file to write (with -y: every file of the batch goes there)")
      ->type_name("FILE");

  TextSendOptions text;
  Raw textRaw;
  std::string textEnd;
  CLI::App *cText = app.add_subcommand(
      "text-send", "Send a text file as it is, paced, optionally under XON/XOFF");
  AddCommon(cText, text.common, textRaw, false, false);
  cText
      ->add_option("--char-delay", text.charDelayMs,
                   "Pause per character in ms, 0..1023 (taken in bursts of 32)")
      ->check(CLI::Range(0, 1023))
      ->type_name("MS");
  cText->add_option("--end", textEnd, "Byte sent after the text")->check(kByte)->type_name("BYTE");
  cText->add_flag("--xonxoff", text.xonxoff, "Obey XON/XOFF from the other side");
  cText->add_flag("--echo", text.echo, "Echo the text's lines on standard error");
  cText->add_option("FILE", text.file, "Text file to send")->required()->type_name("FILE");

  CaptureOptions cap;
  Raw capRaw;
  std::string capEnd;
  CLI::App *cCap = app.add_subcommand(
      "capture", "Capture what arrives into FILE until CAN, the end byte or silence");
  AddCommon(cCap, cap.common, capRaw, false, false);
  cCap->add_option("--end", capEnd, "Byte that ends the capture (default 0: a NUL byte)")
      ->check(kByte)
      ->type_name("BYTE");
  cCap->add_option("--first-wait", cap.firstWaitS,
                   "Seconds to wait for the first byte (default 30)")
      ->check(CLI::Range(1, 32767))
      ->type_name("S");
  cCap->add_option("--idle", cap.idleS, "Seconds of silence that end the capture (default 10)")
      ->check(CLI::Range(1, 32767))
      ->type_name("S");
  cCap->add_flag("--xonxoff", cap.xonxoff,
                 "Hold the sender back with XON/XOFF when the queue fills");
  cCap->add_flag("--echo", cap.echo, "Echo the captured lines on standard error");
  cCap->add_option("FILE", cap.file, "File to write (an existing one is replaced)")
      ->required()
      ->type_name("FILE");

  DemoOptions demo;
  CLI::App *cDemo = app.add_subcommand(
      "demo",
      "Send a YMODEM-1K batch across a simulated cable inside this process and check every byte");
  cDemo
      ->add_option("-b,--baud", demo.baud,
                   "Rate of the simulated line (default 115200; 0: no limit)")
      ->check(CLI::Range(0, 100000000))
      ->type_name("N");
  cDemo
      ->add_option("--latency", demo.latencyMs,
                   "Delay of every byte on the wire, in ms (default 0)")
      ->check(CLI::Range(0, 10000))
      ->type_name("MS");
  cDemo
      ->add_option("--flip", demo.flip,
                   "Probability per byte of a flipped bit, e.g. 0.0001 (default 0)")
      ->check(CLI::Range(0.0, 0.1))
      ->type_name("RATE");
  cDemo
      ->add_option("--seed", demo.seed,
                   "Seed of the line's faults and of the sample files (default 1)")
      ->type_name("N");
  cDemo
      ->add_option("--pairs", demo.pairs,
                   "Cables side by side, each with a sending and a receiving port, 1..10")
      ->check(CLI::Range(1, 10))
      ->type_name("N");
  cDemo
      ->add_option("--fault", demo.faults,
                   "PAIR:OPTIONS, extra cable options for one pair, e.g. 3:cut=5000")
      ->expected(1)
      ->allow_extra_args(false)
      ->type_name("PAIR:OPTIONS");
  cDemo->add_flag("--keep", demo.keep, "Keep the received files and show where they are");
  cDemo->add_flag("-v,--verbose", demo.verbose,
                  "Show the engine's message lines on standard error");
  cDemo->add_option("--debug", demo.debug, "Detail of the engine's lines with -v, 0..3 (default 1)")
      ->check(CLI::Range(0, 3))
      ->type_name("N");
  cDemo->add_flag("-q,--quiet", demo.quiet, "No progress display and no summary");
  cDemo
      ->add_option("--report", demo.report,
                   "Write a JSON summary per port and file to FILE (- for standard output)")
      ->type_name("FILE");
  cDemo->add_option("FILE", demo.files, "Files to send (default: sample files made for the run)")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }

  InstallSignalHandlers();
  if (cSend->parsed()) {
    Finalize(send.common, sendRaw);
    return RunSend(send);
  }
  if (cRecv->parsed()) {
    Finalize(recv.common, recvRaw);
    recv.collision = overwrite ? Collision::kOverwrite
                     : rename  ? Collision::kRename
                               : Collision::kKeep;
    if ((overwrite || rename) && !recv.ymodem) {
      std::fprintf(stderr, "xfer: --overwrite and --rename apply to a batch (--ymodem)\n");
      return kExitUsage;
    }
    return RunReceive(recv);
  }
  if (cText->parsed()) {
    Finalize(text.common, textRaw);
    if (!textEnd.empty()) text.endByte = *ParseByte(textEnd);
    return RunTextSend(text);
  }
  if (cCap->parsed()) {
    Finalize(cap.common, capRaw);
    if (!capEnd.empty()) cap.endByte = *ParseByte(capEnd);
    return RunCapture(cap);
  }
  return RunDemo(demo);
}
