/*
 * Makes one chosen call on one watched port fail. The plant and its running count share a single
 * record for the whole process, so planting again restarts the count at 0, and injectedFault both
 * advances the record and decides the answer.
 */
#include "operation_faults.h"

#include "portsvc.h"

namespace portsvc {
namespace {

OperationWatch g_watch;

}  // namespace

const char *operationName(Operation op) {
  // Indexed by the enum's value, so the order must match Operation.
  static const char *const kNames[] = {"PortGetByte",    "PortReadBlock", "PortPutByte",
                                       "PortWriteBlock", "PortRxCount",   "PortTxCount",
                                       "PortRxClear",    "PortTxClear",   "PortSendReady"};
  return kNames[static_cast<int>(op)];
}

void plantOperationFault(int16_t port, uint64_t at, int16_t code) {
  g_watch = OperationWatch{};
  g_watch.port = port;
  g_watch.at = at;
  g_watch.code = code;
}

void plantOperationFault(int16_t port, Operation only, uint64_t at, int16_t code) {
  plantOperationFault(port, at, code);
  g_watch.onlyOne = true;
  g_watch.only = only;
}

void clearOperationFault() { g_watch = OperationWatch{}; }

const OperationWatch &operationWatch() { return g_watch; }

int16_t injectedFault(int16_t port, Operation op, PortSlot &slot) {
  if (port != g_watch.port || (g_watch.onlyOne && op != g_watch.only)) return PORT_OK;
  ++g_watch.counted;
  // The count rises before this test, so at 0 never matches. With at 3, calls 1 and 2 pass, call 3
  // fails and call 4 passes here again.
  if (g_watch.counted != g_watch.at) return PORT_OK;
  g_watch.reached = true;
  g_watch.reachedOp = op;
  if (g_watch.code == PORT_ERR_HARDWARE) slot.gone = true;
  return g_watch.code;
}

}  // namespace portsvc
