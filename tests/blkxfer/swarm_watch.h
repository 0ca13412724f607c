// Watches one of the engine's ends through a run of the simulation
// (sim_swarm_test) call by call, from outside, and judges how it ended:
// every failure must be one the engine documents for what happened, and
// must come when the documentation says, never early.
//
// The watch keeps, from the states each driver call began and ended in and
// from the engine's documented rules (not from the engine's own timers):
// - the deadline each documented step arms (the sender's reply wait, 10
//   time units at load, for a block's reply; the receiver's WaitFactor time units for a lead
//   byte, 6 for each field of a block and for the next header after an
//   EOT), so that a -313 comes at the first call after that whole wait
//   with nothing waiting (a host that calls late with bytes waiting gets
//   the wait moved on once, as the driver documents);
// - the start-character wait of the sender (StartupTimeout) for -304;
// - the EOTs sent for a file for -307: ten, each unanswered for the EOT
//   wait, or answered with a NAK (which asks for the next one at once);
// - the refusals of the current block (the sender's fourth NAK, the
//   receiver's tenth) for -311;
// - progress: every acknowledged block and end of file, and every block the
//   receiver stored, which renews the budget of the liveness check.
//
// With recovery on (BLK_SET_RECOVERY) a passed wait is answered, not the
// end: the sender sends the block again after its reply wait, the receiver
// answers with NAK or its start character. The watch then counts the
// answers themselves: a -311 or -313 is due only at the answer past the
// limit (the sender's fourth to one block, the receiver's eleventh since
// its last ACK), a -313 only when nothing came through those
// answers, and Limit() says which limit a failure reached.
#ifndef XFER_TESTS_BLKXFER_SWARM_WATCH_H
#define XFER_TESTS_BLKXFER_SWARM_WATCH_H

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>

#include "blkxfer.h"
#include "port_control.h"
#include "portsvc.h"
#include "reference_wire.h"
#include "swarm_scenario.h"

namespace swarm {

// The engine's documented numbers.
constexpr uint32_t kReplyUnits = 10;     // the sender's wait for a block's reply
constexpr uint32_t kBlockUnits = 6;      // the receiver's waits inside a block, after an EOT
constexpr int kSenderNaksToFail = 4;     // the fourth NAK of one block ends a send
constexpr int kReceiverNaksToFail = 10;  // the tenth NAK in a row for one block ends a receive
constexpr int kEotTries = 10;            // EOTs before -307

// What the run knows that the watch cannot see.
struct RunFacts {
  bool lineFaults = false;  // the cable was ever faulty (rates, scripted faults, storms)
  bool cut = false;
  bool aborted = false;    // the host aborted this side
  bool diskFault = false;  // a disk fault of this side was reached
  bool collided = false;   // a damaged block passed its check value
  bool otherFailedFirst = false;
  bool naivePeer = false;  // a reference peer at the other end may be out of step
  int16_t lastRx = -1;     // the last byte the side took (query 7, as a byte)
};

inline bool Later(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

class EngineWatch {
 public:
  void Start(int side, const Scenario &s) {
    *this = EngineWatch{};
    side_ = side;
    tu_ = static_cast<uint32_t>(s.timeUnit);
    eotWaitMs_ = s.EotWaitMs();
    recovery_ = s.recovery;
    replyMs_ = s.ReplyWaitMs();
    wf_ = static_cast<uint32_t>(s.waitFactor);
    startupMs_ = 1000u * static_cast<uint32_t>(s.startupSeconds);
    state_ = side == kSender ? BLK_STATE_TX_BEGIN : BLK_STATE_RX_CLEAR_QUEUE;
  }

  // Before a driver call at tick now: what waits in the port's queue.
  void Before(uint32_t now, const blk::PortControl &pc, int16_t waiting) {
    before_ = state_;
    waiting_ = waiting;
    pending_ = pc.Pending > 0;
    eotHeard_ = pc.EotHeard != 0;
    packetSize_ = pc.PacketSize;
    now_ = now;
    const bool input = waiting_ > 0 || pending_;
    // What the step can take: the whole data of a block where the receiver
    // waits for it, any byte elsewhere; nothing where the receiver's verdict
    // or its store of a judged block waits for its reply to go (bytes
    // behind the block are not for them).
    const bool usable =
        before_ != BLK_STATE_RX_VERDICT && before_ != BLK_STATE_RX_STORE &&
        (pending_ || (before_ == BLK_STATE_RX_DATA ? waiting_ >= packetSize_ : waiting_ > 0));
    // The deadline, judged before the step. An EOT held for a quiet line
    // is no silence. A host that calls late, past a deadline the previous
    // call saw ahead, with input waiting, gets the wait moved once: on
    // with what was left of it then, at least one time unit.
    if (deadline_.armed && Later(now, deadline_.due()) && !eotHeard_ &&
        (side_ == kReceiver || before_ == BLK_STATE_TX_AWAIT_REPLY)) {
      if (!deadline_.moved && !Later(prevCall_, deadline_.due()) && usable) {
        const uint32_t left = std::max(deadline_.due() - prevCall_, tu_);
        deadline_.length = now + left - deadline_.from;
        deadline_.moved = true;
      } else if (deadline_.expectedAt == 0) {
        deadline_.expectedAt = now;  // this call must end the transfer
      }
    }
    // The sender's own waits, judged in the step when nothing waits.
    for (Wait *w : {&startup_, &eot_}) {
      if (w->armed && before_ == w->only && Later(now, w->due()) && !input && w->expectedAt == 0)
        w->expectedAt = now;
    }
    prevCall_ = now;
  }

  // After it, with the state it answered (0 once ended).
  void After(uint32_t now, int16_t answer, const blk::PortControl &pc) {
    const int16_t from = before_;
    const int16_t to = answer == BLK_ERR_TIMED_OUT ? int16_t{BLK_STATE_IDLE} : answer;
    Replies(now, pc);
    if (to == BLK_SLEEPING) return;
    if (side_ == kSender) {
      SenderStep(now, from, to);
    } else {
      ReceiverStep(now, from, to);
    }
    state_ = to;
  }

  // "" when the side may end with code here, else the rule it broke.
  std::string Judge(int16_t code, const RunFacts &f) const {
    std::ostringstream why;
    switch (code) {
      case BLK_OK:
        return "";
      case BLK_ERR_TIMED_OUT:
        // Recovering, the answer that reached the limit after silence alone.
        if (recovery_ && AtLimit() && !heardSinceFirstAnswer_) return "";
        return JudgeWait(deadline_, "-313");
      case BLK_ERR_NO_START_CHAR:
        if (side_ != kSender) break;
        return JudgeWait(startup_, "-304");
      case BLK_ERR_EOT_NOT_ACKED:
        if (side_ != kSender) break;
        if (eots_ != kEotTries) {
          why << "-307 after " << eots_ << " EOTs, not " << kEotTries;
          return why.str();
        }
        // The last EOT was answered with a NAK (the step took a byte), or
        // went unanswered for the EOT wait.
        return waiting_ > 0 ? "" : JudgeWait(eot_, "-307");
      case BLK_ERR_RETRY_LIMIT: {
        if (recovery_) {
          if (AtLimit()) return "";
          why << "-311 at answer " << Answers() + 1 << " of a block, not "
              << (side_ == kSender ? kSenderNaksToFail : kReceiverNaksToFail);
          return why.str();
        }
        const int want = side_ == kSender ? kSenderNaksToFail : kReceiverNaksToFail;
        if (blockNaks_ + 1 != want) {
          why << "-311 at NAK " << blockNaks_ + 1 << " of a block, not " << want;
          return why.str();
        }
        return "";
      }
      case BLK_ERR_CANCELLED:
        if (f.lastRx == refpeer::kCan) return "";
        return "-309 without a CAN taken from the line";
      case PORT_ERR_HARDWARE:
        return f.cut ? "" : "-6 on a line that was never cut";
      case BLK_ERR_ABORTED:
        return f.aborted ? "" : "-318 without an abort";
      case BLK_ERR_CANNOT_OPEN:
      case BLK_ERR_DISK_READ:
      case BLK_ERR_DISK_WRITE:
        if (f.diskFault || (code == BLK_ERR_CANNOT_OPEN && f.collided)) return "";
        why << code << " without a disk fault";
        return why.str();
      case BLK_ERR_OUT_OF_SYNC:
      case BLK_ERR_BAD_PACKET_NUMBER:
      case BLK_ERR_FILE_SHORT:
      case BLK_ERR_SHORT_PACKET:
        // What damaged bytes, a desynchronised peer or a cut line lead to.
        if (f.lineFaults || f.cut || f.aborted || f.otherFailedFirst || f.collided || f.naivePeer)
          return "";
        why << code << " on a clean line";
        return why.str();
      default:
        break;
    }
    why << code << " is no code the " << SideName(side_) << " documents here";
    return why.str();
  }

  // With recovery on, the limit a failure with code reached, as the run
  // reports it ("" for a failure no count of answers ends).
  std::string Limit(int16_t code) const {
    std::ostringstream o;
    switch (code) {
      case BLK_ERR_TIMED_OUT:
      case BLK_ERR_RETRY_LIMIT:
        o << code << (side_ == kSender ? " at the sender's answer " : " at the receiver's answer ")
          << Answers() + 1 << (code == BLK_ERR_TIMED_OUT ? ", all silent" : "");
        return o.str();
      case BLK_ERR_EOT_NOT_ACKED:
        return "-307 after ten EOTs";
      case BLK_ERR_NO_START_CHAR:
        return "-304 after the start-up time";
      case BLK_ERR_CANCELLED:
        return "-309 after two CANs";
      case BLK_ERR_ABORTED:
        return "-318 by the host";
      case PORT_ERR_HARDWARE:
        return "-6 on the cut line";
      case BLK_ERR_CANNOT_OPEN:
      case BLK_ERR_DISK_READ:
      case BLK_ERR_DISK_WRITE:
        o << code << " after the disk fault";
        return o.str();
      default:
        o << code << " (no limit: damage, or the other end out of step)";
        return o.str();
    }
  }
  // When the side last tried: a block sent (the sender), an answer or an
  // ACK sent (the receiver).
  uint32_t LastAttemptAt() const { return lastAttemptAt_; }

  uint64_t Progress() const { return progress_; }
  uint32_t LastProgressAt() const { return lastProgressAt_; }
  int16_t State() const { return state_; }
  uint32_t Prompts() const { return prompts_; }
  uint32_t LastPromptAt() const { return lastPromptAt_; }
  // When the receiver last came to the start loop from elsewhere (a block
  // asked for again, a stored header): its prompting runs from there.
  uint32_t StartLoopAt() const { return startLoopAt_; }

 private:
  struct Wait {
    bool armed = false;
    uint32_t from = 0, length = 0;
    int16_t only = 0;         // the state it ends in (0: any state)
    bool moved = false;       // moved once for a late host
    uint32_t expectedAt = 0;  // the call that had to end the transfer (0: none yet)
    uint32_t due() const { return from + length; }
    void Arm(uint32_t at, uint32_t ms, int16_t state = 0) {
      *this = Wait{};
      armed = true;
      from = at;
      length = ms;
      only = state;
    }
  };

  std::string JudgeWait(const Wait &w, const char *what) const {
    std::ostringstream why;
    if (!w.armed) {
      why << what << " in state " << before_ << " with no documented wait running";
    } else if (!Later(now_, w.due())) {
      why << what << " in state " << before_ << " " << now_ - w.from << " ms into a wait of "
          << w.length << " ms";
    } else if (w.expectedAt == 0) {
      why << what << " in state " << before_ << " with " << waiting_
          << " bytes waiting that the step could still take";
    } else if (Later(now_, w.expectedAt)) {
      why << what << " late: the call at " << w.expectedAt << " ms already found the wait of "
          << w.length << " ms from " << w.from << " ms over";
    }
    return why.str();
  }

  // The answers counted toward the current block's limit.
  int Answers() const { return side_ == kSender ? blockNaks_ : answers_; }
  // Whether the failing answer is the one past the limit: the sender's
  // fourth to one block; the receiver's eleventh since its last ACK, ten
  // having gone (more where the normal start characters after a header
  // are counted).
  bool AtLimit() const {
    return side_ == kSender ? blockNaks_ + 1 == kSenderNaksToFail : answers_ >= kReceiverNaksToFail;
  }

  // The receiver's answers, from the bytes it handed to its port: a NAK or
  // a start character counts (and is an attempt), an ACK starts the count
  // again. Any byte it took since the first answer means the answers were
  // not all met with silence.
  void Replies(uint32_t now, const blk::PortControl &pc) {
    if (pc.RxTotal != rxTotal_ && (side_ == kSender ? blockNaks_ : answers_) > 0)
      heardSinceFirstAnswer_ = true;
    rxTotal_ = pc.RxTotal;
    if (side_ != kReceiver || pc.TxTotal == txTotal_) return;
    txTotal_ = pc.TxTotal;
    lastAttemptAt_ = now;
    if (pc.LastTx == refpeer::kAck) {
      answers_ = 0;
      heardSinceFirstAnswer_ = false;
    } else if (pc.LastTx == refpeer::kNak || pc.LastTx == refpeer::kCrcStart || pc.LastTx == 'G') {
      ++answers_;
    }
  }

  void Progressed(uint32_t now) {
    ++progress_;
    lastProgressAt_ = now;
  }

  void SenderStep(uint32_t now, int16_t from, int16_t to) {
    // A block that goes at once passes from its lead bytes to the reply in
    // one step.
    if ((from == BLK_STATE_TX_CLOSE_BLOCK || from == BLK_STATE_TX_LEAD_BYTES) &&
        to == BLK_STATE_TX_AWAIT_REPLY) {
      deadline_.Arm(now, replyMs_);
    }
    if (from == BLK_STATE_TX_AWAIT_REPLY && to != BLK_STATE_TX_AWAIT_REPLY &&
        to != BLK_STATE_IDLE) {
      deadline_.armed = false;
    }
    if (to == BLK_STATE_TX_AWAIT_START && from != BLK_STATE_TX_AWAIT_START) {
      startup_.Arm(now, startupMs_, BLK_STATE_TX_AWAIT_START);
    }
    if (from == BLK_STATE_TX_AWAIT_START && to != BLK_STATE_TX_AWAIT_START && to != BLK_STATE_IDLE)
      startup_.armed = false;
    if (to == BLK_STATE_TX_PREPARE_BLOCK) {
      blockNaks_ = 0;
      heardSinceFirstAnswer_ = false;
    }
    if (from != to && (to == BLK_STATE_TX_LEAD_BYTES || to == BLK_STATE_TX_AWAIT_REPLY ||
                       to == BLK_STATE_TX_AWAIT_EOT_ACK))
      lastAttemptAt_ = now;
    if (from == BLK_STATE_TX_AWAIT_REPLY && to == BLK_STATE_TX_LEAD_BYTES) {
      if (blockNaks_++ == 0) firstNakAt_ = now;
    }
    if (from == BLK_STATE_TX_AWAIT_REPLY && to == BLK_STATE_TX_AFTER_ACK) Progressed(now);
    if (from == BLK_STATE_TX_NEXT_BLOCK && to == BLK_STATE_TX_SEND_EOT) eots_ = 0;
    if (from == BLK_STATE_TX_SEND_EOT && to == BLK_STATE_TX_AWAIT_EOT_ACK) {
      if (eots_++ == 0) firstEotAt_ = now;
      eot_.Arm(now, eotWaitMs_, BLK_STATE_TX_AWAIT_EOT_ACK);
    }
    if (from == BLK_STATE_TX_AWAIT_EOT_ACK && to != BLK_STATE_TX_AWAIT_EOT_ACK &&
        to != BLK_STATE_IDLE) {
      eot_.armed = false;
      if (to == BLK_STATE_TX_NEXT_FILE) Progressed(now);
    }
  }

  void ReceiverStep(uint32_t now, int16_t from, int16_t to) {
    auto arm = [&](uint32_t units) { deadline_.Arm(now, units * tu_); };
    if (from == BLK_STATE_RX_ARM_BLOCK && to == BLK_STATE_RX_LEAD) {
      arm(wf_);
      blockNaks_ = 0;
    }
    if (from == BLK_STATE_RX_LEAD && to == BLK_STATE_RX_NUMBER) arm(kBlockUnits);
    if (from == BLK_STATE_RX_NUMBER && to == BLK_STATE_RX_COMPLEMENT) arm(kBlockUnits);
    if (from == BLK_STATE_RX_COMPLEMENT && to == BLK_STATE_RX_DATA) arm(kBlockUnits);
    if (from == BLK_STATE_RX_DATA && to == BLK_STATE_RX_CHECK1) arm(kBlockUnits);
    if (from == BLK_STATE_RX_CHECK1 && to == BLK_STATE_RX_CHECK2) arm(kBlockUnits);
    // Recovering, the parts of a block wait for the byte gap, answered when
    // it passes; once the block is whole its verdict and reply (and a
    // header's next start character) have six units from its last byte.
    if (recovery_ && to == BLK_STATE_RX_VERDICT &&
        (from == BLK_STATE_RX_CHECK1 || from == BLK_STATE_RX_CHECK2))
      arm(kBlockUnits);
    if (to == BLK_STATE_RX_CLEAR_QUEUE && from != BLK_STATE_RX_CLEAR_QUEUE) {
      arm(kBlockUnits);  // an EOT ended a file of the batch
      Progressed(now);
    }
    if (from == BLK_STATE_RX_VERDICT && to == BLK_STATE_RX_LEAD) {
      if (blockNaks_++ == 0) firstNakAt_ = now;
    }
    if (from == BLK_STATE_RX_STORE &&
        (to == BLK_STATE_RX_ARM_BLOCK || to == BLK_STATE_RX_SEND_START))
      Progressed(now);
    if (from == BLK_STATE_RX_SEND_START && to == BLK_STATE_RX_AWAIT_LEAD) {
      ++prompts_;
      lastPromptAt_ = now;
    }
    if (to == BLK_STATE_RX_SEND_START && from != BLK_STATE_RX_AWAIT_LEAD) startLoopAt_ = now;
  }

  int side_ = kSender;
  uint32_t tu_ = 1000, wf_ = 4, startupMs_ = 60000, eotWaitMs_ = 1000;
  int16_t state_ = 0, before_ = 0;
  int16_t waiting_ = 0;
  bool pending_ = false, eotHeard_ = false;
  int32_t packetSize_ = 128;
  uint32_t now_ = 0, prevCall_ = 0;
  Wait deadline_, startup_, eot_;
  int blockNaks_ = 0, eots_ = 0;
  uint32_t firstNakAt_ = 0, firstEotAt_ = 0;
  uint64_t progress_ = 0;
  uint32_t lastProgressAt_ = 0;
  uint32_t prompts_ = 0, lastPromptAt_ = 0, startLoopAt_ = 0;
  bool recovery_ = false;
  uint32_t replyMs_ = 10000;
  int answers_ = 0;  // the receiver's NAKs and start characters since its last ACK
  bool heardSinceFirstAnswer_ = false;
  uint32_t rxTotal_ = 0, txTotal_ = 0;
  uint32_t lastAttemptAt_ = 0;
};

}  // namespace swarm

#endif
