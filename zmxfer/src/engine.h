// What the sender and the receiver share: building and sending frames, the
// timer, and the end of a transfer. Each role has one entry per kind of
// happening (a frame read, the timer, room to work), called by the driver.
#ifndef ZMXFER_ENGINE_H
#define ZMXFER_ENGINE_H

#include <cstdint>

#include "frame_reader.h"
#include "port_record.h"

namespace zm {

// Frames into r.out (sent at the end of the step, or by Flush).
void SendHex(PortRecord &r, const Header &h);
void SendBinary(PortRecord &r, const Header &h);
// Hands r.out to the port. Answers 0 or the port's code.
int16_t Flush(PortRecord &r);

// The timer: armed for ms from now (the far end's silence that long is a
// time-out), or stopped.
void ArmTimer(PortRecord &r, int32_t ms);
void StopTimer(PortRecord &r);
bool TimerDue(const PortRecord &r, uint32_t now);
// True when the tick count has passed point.
bool Passed(uint32_t now, uint32_t point);

// Ends the transfer with code: the open file is closed (its end event
// written with code, or with the first file failure on success), the abort
// sequence goes out for a failure the far end does not know of, the failure
// line is logged, and the port is idle.
void Finish(PortRecord &r, int16_t code);
// Receiver: file bytes are gathered in r.pending and written this many at
// a time (one call per subpacket costs more than the CRC of its bytes).
inline constexpr size_t kWriteBatch = 65536;
// Writes r.pending to the file. False when the write failed: the bytes are
// dropped and r.position goes back to what the file holds for sure.
bool WritePending(PortRecord &r);

// Ends the current file: writes what is pending, closes it and writes its
// end event (a failed write turns a code 0 into the disk error). code 0 counts
// it done; a failure is kept as the transfer's first file failure.
void EndFile(PortRecord &r, int16_t code);
// The abort sequence: eight CANs and eight backspaces, straight to the port.
void SendAbort(PortRecord &r);

const char *StatusText(int16_t code);

// The roles.
void SenderBegin(PortRecord &r);
void SenderOnFrame(PortRecord &r, Got got);
void SenderOnTimer(PortRecord &r);
void SenderWork(PortRecord &r);
bool SenderHasWork(const PortRecord &r);

void ReceiverBegin(PortRecord &r);
void ReceiverOnFrame(PortRecord &r, Got got);
void ReceiverOnByte(PortRecord &r, uint8_t c);  // before the frame reader sees it
void ReceiverOnTimer(PortRecord &r);
void ReceiverWork(PortRecord &r);
bool ReceiverHasWork(const PortRecord &r);

}  // namespace zm

#endif
