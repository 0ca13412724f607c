// Faults planted under the port operations, for tests: the k-th operation
// on one port answers a chosen code instead of doing its work, so a test
// can run a transfer once per operation and see each failure handled.
// Internal: the tests reach it through the static library; nothing of it
// leaves the shared library.
#ifndef PORTSVC_OPERATION_FAULTS_H
#define PORTSVC_OPERATION_FAULTS_H

#include <cstdint>

#include "port_table.h"

namespace portsvc {

enum class Operation : uint8_t {
  GetByte,
  ReadBlock,
  PutByte,
  WriteBlock,
  RxCount,
  TxCount,
  RxClear,
  TxClear,
  SendReady,
};

// "PortGetByte" and so on.
const char *operationName(Operation op);

// What is planted, and what came of it.
struct OperationWatch {
  int16_t port = -1;     // the port watched; -1: none
  bool onlyOne = false;  // only operations of kind only are counted
  Operation only = Operation::GetByte;
  uint64_t at = 0;       // the operation (from 1) that fails; 0: none, only counted
  int16_t code = 0;      // what it answers
  uint64_t counted = 0;  // operations on the port since the plant
  bool reached = false;  // the planted operation was called
  Operation reachedOp = Operation::GetByte;
};

// Watches port from now on: its at-th operation answers code (at 0 only
// counts). PORT_ERR_HARDWARE also takes the line away for good, as a line
// that has gone: later operations answer as they do for such a line.
// Another code fails that one operation only. Replaces an earlier plant.
void plantOperationFault(int16_t port, uint64_t at, int16_t code);

// The same, counting only the operations of kind only.
void plantOperationFault(int16_t port, Operation only, uint64_t at, int16_t code);

// Watches nothing.
void clearOperationFault();

const OperationWatch &operationWatch();

// Called by every operation once its port checks out: the code the
// operation must answer, or 0 to go on.
int16_t injectedFault(int16_t port, Operation op, PortSlot &slot);

}  // namespace portsvc

#endif
