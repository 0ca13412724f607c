// The state numbers of a port's state machine, named after the public
// BLK_STATE_* macros: the sender's 201 to 215 and the receiver's 300 to 313.
// The driver (driver.cpp) runs one state per call; sender.cpp and
// receiver.cpp hold the steps.
#ifndef BLKXFER_STATES_H
#define BLKXFER_STATES_H

#include <cstdint>

#include "blkxfer.h"

namespace blk {

enum State : int16_t {
  kIdle = BLK_STATE_IDLE,  // no transfer runs on the port

  // Sender (sender.cpp).
  kTxBegin = BLK_STATE_TX_BEGIN,                 // the file work begins on the next call
  kTxNextFile = BLK_STATE_TX_NEXT_FILE,          // take the next name and open its file
  kTxAwaitStart = BLK_STATE_TX_AWAIT_START,      // await NAK or 'C' from the receiver
  kTxFirstBlock = BLK_STATE_TX_FIRST_BLOCK,      // the first block number of the file
  kTxFillBlock = BLK_STATE_TX_FILL_BLOCK,        // fill the block: data, header or end of batch
  kTxSendEot = BLK_STATE_TX_SEND_EOT,            // send EOT
  kTxAwaitEotAck = BLK_STATE_TX_AWAIT_EOT_ACK,   // await the ACK of EOT
  kTxPrepareBlock = BLK_STATE_TX_PREPARE_BLOCK,  // choose the lead byte, reset the tries
  kTxLeadBytes = BLK_STATE_TX_LEAD_BYTES,        // send lead byte, number, complement
  kTxBeginData = BLK_STATE_TX_BEGIN_DATA,        // start the data at the block's beginning
  kTxBurst = BLK_STATE_TX_BURST,                 // hand one burst of data to the port
  kTxCloseBlock = BLK_STATE_TX_CLOSE_BLOCK,      // send the check value
  kTxAwaitReply = BLK_STATE_TX_AWAIT_REPLY,      // await ACK or NAK
  kTxAfterAck = BLK_STATE_TX_AFTER_ACK,          // after an acknowledged block
  kTxNextBlock = BLK_STATE_TX_NEXT_BLOCK,        // next block, or the end of the file

  // Receiver (receiver.cpp).
  kRxClearQueue = BLK_STATE_RX_CLEAR_QUEUE,  // discard the receive queue; a new file begins
  kRxSendStart = BLK_STATE_RX_SEND_START,    // hand the start character to the port
  kRxAwaitLead = BLK_STATE_RX_AWAIT_LEAD,    // start loop: wait for a lead byte
  kRxOpenFile = BLK_STATE_RX_OPEN_FILE,      // single file: create the file
  kRxFirstBlock = BLK_STATE_RX_FIRST_BLOCK,  // the first block number of the file
  kRxArmBlock = BLK_STATE_RX_ARM_BLOCK,      // arm the wait for the next lead byte
  kRxStore = BLK_STATE_RX_STORE,             // store the judged block and ACK it
  kRxLead = BLK_STATE_RX_LEAD,               // lead byte of a block
  kRxData = BLK_STATE_RX_DATA,               // the block's data, in one read
  kRxNumber = BLK_STATE_RX_NUMBER,           // block number
  kRxComplement = BLK_STATE_RX_COMPLEMENT,   // complement of the block number
  kRxCheck1 = BLK_STATE_RX_CHECK1,           // checksum, or the CRC's high byte
  kRxCheck2 = BLK_STATE_RX_CHECK2,           // the CRC's low byte
  kRxVerdict = BLK_STATE_RX_VERDICT,         // compare the check values
};

constexpr bool IsSenderState(int16_t s) {
  return s >= BLK_STATE_TX_FIRST && s <= BLK_STATE_TX_LAST;
}
constexpr bool IsReceiverState(int16_t s) {
  return s >= BLK_STATE_RX_FIRST && s <= BLK_STATE_RX_LAST;
}

// What BLKDRIVER answers while the port pauses between bursts: no state.
constexpr int16_t kSleeping = BLK_SLEEPING;

}  // namespace blk

#endif
