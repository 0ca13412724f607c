// Ending a transfer on a failure.
#ifndef PLNXFER_FAIL_TRANSFER_H
#define PLNXFER_FAIL_TRANSFER_H

#include <cstdint>

namespace pln {

// Ends the transfer with code (negative) and answers it: records the code
// and the state it came in, goes idle, sends six CAN bytes to the peer,
// clears the receive queue and queues the failure line. The file stays open
// until PLNABORT or the next start call. Before PLNINIT the library is bound
// to no port, so then no port is touched.
int16_t FailTransfer(int16_t code);

}  // namespace pln

#endif
