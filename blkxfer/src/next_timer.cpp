#include "next_timer.h"

#include "byte_link.h"
#include "states.h"

namespace blk {
namespace {

constexpr int32_t kNone = -1;

// The measured wait of a state that has one: due one tick after
// MarkTime + its length (a measured wait has run out when the clock is
// later than that).
bool MeasuredWaitDue(const PortControl &pc, uint32_t &due) {
  uint32_t length = 0;
  switch (pc.State) {
    case kTxAwaitStart:
      length = static_cast<uint32_t>(g_settings.StartupTimeout);
      // After a header sent again: the data go at the end of the EOT wait.
      if (pc.HeaderAskedAgain != 0 && pc.ResumeState == kTxNextBlock && pc.Packet == 0)
        length = EotWaitMs();
      break;
    case kTxAwaitEotAck:
      length = EotWaitMs();
      break;
    case kTxAwaitReply:
      if (pc.EndOfBatch == 0) return false;  // the deadline bounds it
      length = EotWaitMs();
      break;
    case kRxLead:
      // A purge answers once the line has been quiet for the byte gap.
      if (pc.Purging == 0) return false;
      due = pc.QuietSince + ByteGapMs() + 1;
      return true;
    case kRxAwaitLead:
      length =
          static_cast<uint32_t>(g_settings.WaitFactor) * static_cast<uint32_t>(g_settings.TimeUnit);
      break;
    default:
      return false;
  }
  due = pc.MarkTime + length + 1;
  return true;
}

// States whose step waits for bytes; every other state's step runs at once.
bool WaitsForBytes(int16_t state) {
  switch (state) {
    case kTxAwaitStart:
    case kTxAwaitEotAck:
    case kTxAwaitReply:
    case kRxAwaitLead:
    case kRxLead:
    case kRxData:
    case kRxNumber:
    case kRxComplement:
    case kRxCheck1:
    case kRxCheck2:
      return true;
    default:
      return false;
  }
}

}  // namespace

int32_t MsUntilNextTimer(const PortControl &pc, uint32_t now) {
  if (pc.State == kIdle) return kNone;
  bool any = false;
  int32_t best = INT32_MAX;
  auto consider = [&](uint32_t due) {
    const int32_t ahead = static_cast<int32_t>(due - now);
    any = true;
    if (ahead < best) best = ahead < 0 ? 0 : ahead;
  };
  // A sleeping port waits for its sleep alone: no deadline fires meanwhile.
  if (pc.SleepUntil.armed && TimeHasPassed(pc.SleepUntil, now))
    return static_cast<int32_t>(pc.SleepUntil - now);
  // A streaming sender whose queue is full waits for the line to take it
  // (the host's wait wakes for that), or for its deadline.
  const bool awaitsRoom = pc.State == kTxFillBlock && pc.AwaitingRoom != 0;
  if (!awaitsRoom && !WaitsForBytes(pc.State)) return 0;
  if (pc.Deadline.armed) consider(pc.Deadline + 1);
  if (uint32_t due = 0; MeasuredWaitDue(pc, due)) consider(due);
  return any ? best : kNone;
}

}  // namespace blk
