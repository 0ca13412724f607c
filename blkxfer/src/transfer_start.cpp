// The reset that begins every transfer.
#include "transfer_start.h"

#include "file_io.h"
#include "portsvc.h"

namespace blk {

void BeginTransfer(int16_t port, PortControl &pc, State first, bool sending) {
  if (pc.FileHandle > 0) {
    FileClose(pc.FileHandle);
    pc.FileHandle = 0;
  }
  pc.FileName = 0;
  pc.NextName = 0;
  pc.ResumeState = 0;
  pc.State = first;
  pc.FlowWait = static_cast<uint8_t>(PortSendReady(port) & 0xFF);
  pc.Pending = -1;
  pc.RxTotal = 0;
  pc.TxTotal = 0;
  pc.DriverCalls = 0;
  pc.SleepUntil = 0;
  pc.Deadline = 0;
  pc.DeadlineShifted = 0;
  pc.LastCallAt = PortTickCount();
  pc.FilesDone = 0;
  pc.Sending = sending ? 1 : 0;
  pc.HostNamed = 0;
  pc.SizeKnown = 0;
  pc.RepeatDue = 0;
  pc.StraySeen = 0;
  pc.ZmodemStart = ZmodemStartWatch{};
  pc.EotHeard = 0;
  pc.EotRepeatable = 0;
  pc.CanRun = 0;
  pc.SilentTries = 0;
  pc.Purging = 0;
  pc.BlockTaken = 0;
  pc.DataSeen = 0;
  pc.EndHeld = 0;
  pc.HeaderAskedAgain = 0;
  pc.SentOnSilence = 0;
  pc.HeldRequest = 0;
  pc.AwaitingRoom = 0;
  pc.AddedNames.clear();
  pc.EndOfBatch = 0;  // else BLKADDTXFILE refuses the next batch of this port
  pc.Info = FileInfo{};
  ClearEvents(pc);
}

}  // namespace blk
