// The loader's console as the dialogue sees it: lines coming in, the
// prompt, keys and commands going out. Every byte the dialogue itself
// reads or writes passes here (the block engine reads and writes the
// transfer's own).
#ifndef LDRXFER_CONSOLE_H
#define LDRXFER_CONSOLE_H

#include <cstdint>
#include <string>

#include "load_control.h"

namespace ldr {

enum class ConsoleEvent : uint8_t {
  kNothing,  // no complete line waits (the partial line may be the prompt)
  kLine,     // a line came: its text (line end and control characters left out)
  kFailed,   // the port failed: lc.portCode says how
};

// Takes bytes until a line is complete, nothing more waits, or a bounded
// number of bytes has been taken in this call. A line stops the reading, so
// what follows it (a start character for the block engine) stays in the
// port's receive queue. Keeps the line in lc.lines, under the current step.
ConsoleEvent ReadConsole(int16_t port, LoadControl &lc, std::string &line);

// The partial line is the prompt, and a line has come since the last
// command was typed: the loader has answered it.
bool PromptAnswered(const LoadControl &lc);
// The partial line is the prompt and nothing has come for a while: the
// loader waits for a command (an earlier prompt may be followed by more).
bool PromptSettled(const LoadControl &lc, uint32_t now);
// When PromptSettled would first answer true, if the line stays quiet.
uint32_t SettleTick(const LoadControl &lc);
constexpr uint32_t kSettleMs = 100;

// Writes text to the port as it stands; a command is followed by the row's
// line end. Counts the lines from now on as the answer. False when the port
// failed (lc.portCode says how).
bool TypeKeys(int16_t port, LoadControl &lc, const std::string &text);
bool TypeCommand(int16_t port, LoadControl &lc, const std::string &command);

// CAN bytes: count of them, after what still waits to be sent is dropped.
bool SendCans(int16_t port, LoadControl &lc, int32_t count);

}  // namespace ldr

#endif
