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

// Ends a send that the peer cancelled with -706, reason PLN_END_CAN and
// the line "plnDriver: Cancelled by receiver", as a failure ends: bytes
// still queued for the port are first dropped and taken off the line
// count. Answers kEnded.
int16_t CancelSend();

// Without flow control no step reads the line during a send: takes what
// the peer sent, so that it never fills the line, and answers true once
// five CANs in a row came.
bool PeerCancels();

}  // namespace pln

#endif
