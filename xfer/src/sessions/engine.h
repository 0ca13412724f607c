// The host's side of the engines: opening ports, applying settings, status
// texts, and the signal flag that ends a run cleanly.
#ifndef XFER_ENGINE_H
#define XFER_ENGINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"

namespace xfer {

// Status text of a code from the engine's tables ("Retry limit exceeded").
std::string StatusText(int16_t code);
// "Retry limit exceeded (-311)".
std::string StatusWithCode(int16_t code);

// Installs the SIGINT, SIGTERM and SIGHUP handlers (and ignores SIGPIPE).
void InstallSignalHandlers();
// 0, or the signal that asked the run to end.
int PendingSignal();
// The exit status for a signal: 130 for SIGINT, 143 for SIGTERM, 129 for
// SIGHUP.
int ExitStatusForSignal(int sig);
// For tests and the demo's own cancel: pretend sig arrived.
void RaiseSignalFlag(int sig);

// Opens each device on ports 0, 1, ... in turn. On failure prints
// "DEVICE: cannot open: TEXT" on standard error, closes what it opened and
// answers false.
bool OpenPorts(const std::vector<std::string> &devices, int32_t baud, bool rtscts);
void ClosePorts(int count);

// Acquires ports 0..count-1 in the block engine and sets its debug level.
// On failure prints why and answers false.
bool AcquireEngine(int count, int debugLevel);

// Applies the engine settings; on a value the engine refuses prints why and
// answers false.
bool ApplyEngineSettings(const EngineSettings &s);

// Sends a run of CAN bytes to the peer, after dropping what still waits to
// be sent. Peers give up on two or three in a row where they expect a
// block's first byte; a receiver in the middle of a block takes CANs as
// block data, so a sender's cancel first fills up any block in progress.
void SendCancel(int16_t port, bool sending);

// A receiver that took the CANs as block data finds the block damaged, may
// drop what follows, and asks again (NAK): only then does it see CANs as
// CANs. Waits, at most two seconds, for each of these ports (whose sending
// SendCancel ended) to answer, and cancels once more on each.
void ConfirmCancel(const std::vector<int16_t> &sendingPorts);

// The longest file name the engine takes (a batch takes its files one
// call each): its buffer holds 1023 characters and the NUL.
constexpr size_t kNameListMax = 1023;

}  // namespace xfer

#endif
