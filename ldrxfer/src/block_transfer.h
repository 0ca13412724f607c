// The block engine under a load: how a load starts it, drives it and ends
// it on the load's port. The host has acquired the port (ldrxfer.h).
#ifndef LDRXFER_BLOCK_TRANSFER_H
#define LDRXFER_BLOCK_TRANSFER_H

#include <cstdint>
#include <string>

#include "load_control.h"

namespace ldr {

// Starts sending lc's file: YMODEM batch or XMODEM, 1024-byte blocks.
// Answers 0 or the block engine's code.
int16_t StartBlockTransfer(int16_t port, const LoadControl &lc);

enum class BlockProgress : uint8_t { kRunning, kDone, kFailed };

// Drives the block engine while it moves, a bounded number of calls.
// kFailed leaves its final code in lc.blockCode and its last log line in
// text.
BlockProgress DriveBlockTransfer(int16_t port, LoadControl &lc, std::string &text);

// Stops a transfer that runs (nothing is sent: the load cancels the loader).
void StopBlockTransfer(int16_t port);

// ms until the block engine's next timer, -1 when it runs none.
int64_t BlockNextTimerMs(int16_t port);

}  // namespace ldr

#endif
