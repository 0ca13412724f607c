// What send and receive share with their ZMODEM forms (block_commands.cpp):
// the checks of the ports, the jobs, the receive folders, the summary and
// the exit status.
#ifndef XFER_BLOCK_COMMANDS_H
#define XFER_BLOCK_COMMANDS_H

#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "sessions/block_session.h"

namespace xfer {

// What every transfer command needs of its ports: some, at most 20, '-'
// once, and a report that does not go into the line.
bool CheckPorts(const CommonOptions &c, std::string &error);

// The job of port index, labelled after its device.
std::unique_ptr<Job> NewJob(const CommonOptions &c, size_t index, bool sending);

// Where each port's files go: with several ports a folder (batch) or file
// name (XMODEM) per port, named after its device.
std::vector<std::string> ReceiveTargets(const ReceiveOptions &o, bool staged);

// Makes each batch target folder (but --dir itself) and its staging folder.
bool MakeStagings(const ReceiveOptions &o, const std::vector<std::string> &targets,
                  std::vector<std::unique_ptr<Staging>> &stagings, std::string &error);

// "DEVICE: sent 2 files, 68.4 KiB in 6.1 s (11.2 KiB/s)", or on a failure
// (told as it happened) "DEVICE: FAILED after 1 file, 12.0 KiB".
std::string SummaryLine(const Job &j);
// Each port's summary line, and a count of them when there are several.
void PrintSummary(const Jobs &jobs);

// 1 when a port failed or a received file was refused, else 0; the signal's
// status after one.
int RunStatus(const Jobs &jobs, int sig);

}  // namespace xfer

#endif
