// The JSON report (--report FILE): one object per port, one per file.
// Its schema is described in the README and the man page.
#ifndef XFER_REPORT_H
#define XFER_REPORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sessions/block_session.h"

namespace xfer {
// Reports keep their keys in the order they are set: the documented order.
using Json = nlohmann::ordered_json;
}  // namespace xfer

namespace xfer {

constexpr int kReportVersion = 1;

// Seconds as every report gives them: to the millisecond.
Json ReportSeconds(double s);

// The report's top object, without ports.
Json ReportHead(const std::string &command, int exitStatus, int signal, double runStart);

// What every port object begins with, block or text transfer alike.
struct PortHead {
  std::string device;
  int16_t port = 0;
  bool sending = false;
  int16_t status = 0;
  std::string statusText;
  bool ok = false;
  double startAt = 0, firstDataAt = -1, endAt = 0;  // firstDataAt < 0: no data came
};

// A port object's first keys, device to seconds; times are seconds since
// runStart.
Json PortHeadToJson(const PortHead &head, double runStart);

// The protocol a block or ZMODEM job speaks, as the report names it.
std::string ProtocolName(const Job &job);

// One port of a block transfer; times are seconds since runStart.
Json JobToJson(const Job &job, double runStart);

// The report of a block session: the head and one object per job.
Json SessionReport(const std::vector<std::unique_ptr<Job>> &jobs, const std::string &command,
                   int exitStatus, int signal, double runStart);

// Checks, before anything is sent, that the report can be written: path
// ("-" is standard output) is created if it is not there, and opened for
// writing (not emptied). Answers false and sets error when it cannot.
bool CheckReportPath(const std::string &path, std::string &error);

// Writes the report to path ("-": standard output). Prints why and answers
// false when it cannot.
bool WriteReport(const std::string &path, const Json &report);

// Writes the report and answers the run's exit status: exitStatus, or
// kExitFailed when a successful run's report cannot be written.
int WriteReportFor(const std::string &path, const Json &report, int exitStatus);

// Ends a command whose report path was checked (and so created): a run that
// ends with kExitUsage writes a report that carries the error (the last
// usage error's text) and no ports, so the file is never left empty.
// Answers exitStatus.
int ReportUsageExit(const std::string &path, const std::string &command, int exitStatus,
                    double runStart);

}  // namespace xfer

#endif
