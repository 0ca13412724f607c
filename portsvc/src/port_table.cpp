// The port table and the operations on an open port. Every operation checks
// the port, then pumps (moves between the line and the queues what the
// operation needs: a read only when the receive queue cannot answer from
// what it holds, a write only when bytes are queued and not held), then does
// its job, so there is no thread and nothing blocks.
#include "port_table.h"
#include "posix_error.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "clock.h"
#include "operation_faults.h"
#include "portsvc.h"

namespace portsvc {
namespace {

PortSlot slots[PORTSVC_MAX_PORTS];
LineError errors[PORTSVC_MAX_PORTS];

bool inRange(int16_t port) { return port >= 0 && port < PORTSVC_MAX_PORTS; }

int16_t clampCount(size_t n) { return static_cast<int16_t>(std::min<size_t>(n, INT16_MAX)); }

// The answer of a read when the receive queue has nothing to give.
int16_t nothingWaiting(const PortSlot &slot, int16_t failure, int16_t otherwise) {
  if (slot.gone) return PORT_ERR_HARDWARE;
  return failure < 0 ? failure : otherwise;
}

// The opening of every data operation op: the slot of an open port, or
// null with code set to what the operation answers (the port's code, or a
// fault planted under it).
PortSlot *beginOperation(int16_t port, Operation op, int16_t &code) {
  PortSlot *slot = openSlot(port, code);
  if (!slot) return nullptr;
  if ((code = injectedFault(port, op, *slot)) != 0) return nullptr;
  return slot;
}

// beginOperation, then what waits to be sent offered to the line: null
// with code set also when the line has gone or the write failed.
PortSlot *beginAfterTransmit(int16_t port, Operation op, int16_t &code) {
  PortSlot *slot = beginOperation(port, op, code);
  if (!slot) return nullptr;
  const int16_t failure = pump(port, *slot, kPumpTransmit);
  code = slot->gone ? int16_t{PORT_ERR_HARDWARE} : failure;
  return code < 0 ? nullptr : slot;
}

// Checks a port for a write (operation op): 0 when bytes may be queued.
// Bytes that the line did not take before are offered again first, so a
// line that fails says so before more is queued on it.
int16_t prepareWrite(int16_t port, Operation op, PortSlot *&slot) {
  int16_t code = 0;
  slot = beginOperation(port, op, code);
  if (!slot) return code;
  if (slot->gone) return PORT_ERR_HARDWARE;
  // A line on the tick clock is looked at for free; another only when
  // bytes still wait for it.
  const bool look = slot->line->onTickClock() || (!slot->tx.empty() && slot->holds == 0);
  if (!look) return PORT_OK;
  const int16_t failure = pump(port, *slot, kPumpTransmit);
  if (slot->gone) return PORT_ERR_HARDWARE;
  return failure;
}

// Queues count bytes and writes what the line takes now, unless writes are
// held. A failure of that write is the next operation's to report. Bytes
// that would take the queue beyond its bound are refused whole.
int16_t queueBytes(int16_t port, PortSlot &slot, const uint8_t *bytes, size_t count) {
  if (count > PORTSVC_TX_QUEUE_MAX - slot.tx.size()) return PORT_ERR_MEMORY;
  slot.tx.append(bytes, count);
  pump(port, slot, kPumpTransmit);
  return PORT_OK;
}

// Receive only when the queue holds fewer than want bytes.
unsigned receiveIfShort(const PortSlot &slot, size_t want) {
  return slot.rx.size() < want ? kPumpBoth : kPumpTransmit;
}

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

PortSlot *openSlot(int16_t port, int16_t &code) {
  if (!inRange(port)) {
    code = PORT_ERR_BAD_PORT;
    return nullptr;
  }
  PortSlot &slot = slots[port];
  if (!slot.line) {
    code = PORT_ERR_NOT_OPEN;
    return nullptr;
  }
  code = PORT_OK;
  return &slot;
}

PortSlot &slotAt(int16_t port) { return slots[port]; }

LineError &errorOf(int16_t port) { return errors[port]; }

namespace {

// Receive: as much as the line has and the queue can hold. The rounds
// bound the loop; the queue holds at most PORTSVC_RX_QUEUE_MAX bytes.
// Answers PORT_OK or the read's failure.
int32_t receiveFromLine(int16_t port, PortSlot &slot, bool fresh) {
  if (slot.dry && !fresh && slot.dryAnswers < kDryTrustAnswers &&
      microsLastRead() - slot.dryAtUs < kDryTrustUs) {
    ++slot.dryAnswers;
    return PORT_OK;
  }
  slot.dry = false;
  uint8_t buffer[4096];
  for (int round = 0; round < 32 && slot.rx.room() > 0; ++round) {
    const int32_t want = static_cast<int32_t>(std::min(slot.rx.room(), sizeof buffer));
    const int32_t got = slot.line->readSome(buffer, want, errors[port]);
    if (got < 0) return got;
    slot.rx.push(buffer, static_cast<size_t>(got));
    slot.received += static_cast<uint64_t>(got);
    if (got < want) {
      if (slot.line->shortReadMeansEmpty()) {
        slot.dry = true;
        slot.dryAnswers = 0;
        slot.dryAtUs = microsLastRead();
      }
      break;
    }
  }
  return PORT_OK;
}

int16_t moveLine(int16_t port, PortSlot &slot, unsigned what) {
  if (slot.gone || !slot.line) return PORT_OK;
  int16_t failure = PORT_OK;
  auto fail = [&](int32_t code) {
    if (code == PORT_ERR_HARDWARE) {
      slot.gone = true;
    } else {
      failure = static_cast<int16_t>(code);
    }
  };

  if ((what & kPumpReceive) != 0) {
    const int32_t got = receiveFromLine(port, slot, (what & kPumpFresh) != 0);
    if (got < 0) fail(got);
  }

  // Transmit: as much as the line takes now, in as few writes as it takes.
  const bool mayWrite = (what & kPumpTransmit) != 0 && (slot.holds == 0 || (what & kPumpForced));
  for (int round = 0; round < 32 && mayWrite && !slot.gone && !slot.tx.empty(); ++round) {
    const int32_t offer = static_cast<int32_t>(std::min<size_t>(slot.tx.size(), INT32_MAX));
    const int32_t took = slot.line->writeSome(slot.tx.front(), offer, errors[port]);
    if (took < 0) {
      // A line found gone by a write may still hold the peer's last bytes;
      // what that last read says no longer matters, the line is gone.
      if (took == PORT_ERR_HARDWARE && (what & kPumpReceive) == 0)
        (void)receiveFromLine(port, slot, true);
      fail(took);
      break;
    }
    if (took == 0) break;
    slot.tx.consume(static_cast<size_t>(took));
  }
  return failure;
}

}  // namespace

int16_t pump(int16_t port, PortSlot &slot, unsigned what) {
  if (slot.gone || !slot.line) return PORT_OK;
  // A line on the tick clock costs no system call: move it both ways.
  if (slot.line->onTickClock()) what |= kPumpBoth;
  return moveLine(port, slot, what);
}

}  // namespace portsvc

using namespace portsvc;

extern "C" int16_t PortGetByte(int16_t port) {
  int16_t code = 0;
  PortSlot *slot = beginOperation(port, Operation::GetByte, code);
  if (!slot) return code;
  const int16_t failure = pump(port, *slot, receiveIfShort(*slot, 1));
  uint8_t byte = 0;
  if (slot->rx.pop(&byte, 1) == 1) return byte;
  return nothingWaiting(*slot, failure, PORT_NO_DATA);
}

extern "C" int16_t PortReadBlock(int16_t port, uint8_t *buffer, int16_t count) {
  int16_t code = 0;
  PortSlot *slot = beginOperation(port, Operation::ReadBlock, code);
  if (!slot) return code;
  if (count < 0 || (count > 0 && !buffer)) return PORT_ERR_RANGE;
  const int16_t failure = pump(port, *slot, receiveIfShort(*slot, static_cast<size_t>(count)));
  const size_t got = slot->rx.pop(buffer, static_cast<size_t>(count));
  if (got > 0) return clampCount(got);
  return nothingWaiting(*slot, failure, 0);
}

extern "C" int16_t PortPutByte(int16_t port, int16_t byte) {
  PortSlot *slot = nullptr;
  const int16_t code = prepareWrite(port, Operation::PutByte, slot);
  if (code < 0) return code;
  const uint8_t low = static_cast<uint8_t>(byte & 0xff);
  if (const int16_t full = queueBytes(port, *slot, &low, 1)) return full;
  return low;
}

extern "C" int16_t PortWriteBlock(int16_t port, const uint8_t *buffer, int16_t count) {
  PortSlot *slot = nullptr;
  const int16_t code = prepareWrite(port, Operation::WriteBlock, slot);
  if (code < 0) return code;
  if (count < 0 || (count > 0 && !buffer)) return PORT_ERR_RANGE;
  if (count == 0) return 0;
  if (const int16_t full = queueBytes(port, *slot, buffer, static_cast<size_t>(count))) return full;
  return count;
}

extern "C" int16_t PortRxClear(int16_t port) {
  int16_t code = 0;
  PortSlot *slot = beginOperation(port, Operation::RxClear, code);
  if (!slot) return code;
  // Discard everything that has arrived, also what the queue had no room
  // for yet; bounded, since the line may keep delivering.
  int16_t failure = PORT_OK;
  for (int round = 0; round < 16; ++round) {
    failure = pump(port, *slot);
    const bool hadBytes = !slot->rx.empty();
    slot->rx.clear();
    if (!hadBytes || slot->gone || failure < 0) break;
  }
  return nothingWaiting(*slot, failure, PORT_OK);
}

extern "C" int16_t PortRxCount(int16_t port) {
  int16_t code = 0;
  PortSlot *slot = beginOperation(port, Operation::RxCount, code);
  if (!slot) return code;
  const int16_t failure = pump(port, *slot);
  if (!slot->rx.empty()) return clampCount(slot->rx.size());
  return nothingWaiting(*slot, failure, 0);
}

extern "C" int16_t PortTxCount(int16_t port) {
  int16_t code = 0;
  PortSlot *slot = beginAfterTransmit(port, Operation::TxCount, code);
  if (!slot) return code;
  return clampCount(slot->tx.size() + slot->line->unsentInLine());
}

extern "C" int16_t PortTxClear(int16_t port) {
  int16_t code = 0;
  PortSlot *slot = beginOperation(port, Operation::TxClear, code);
  if (!slot) return code;
  // Held bytes would have gone onto the line when they were queued; they
  // still go first, and only what the line has not taken is dropped. Other
  // bytes are not offered again: what a caller has just counted as queued
  // is what is dropped (a text send counts what went out that way).
  const int16_t failure = slot->holds > 0 ? pump(port, *slot, kPumpTransmit | kPumpForced)
                                          : pump(port, *slot, kPumpReceive);
  slot->tx.clear();
  slot->line->transmitQueueCleared();
  if (slot->gone) return PORT_ERR_HARDWARE;
  return failure;
}

extern "C" int16_t PortSendReady(int16_t port) {
  int16_t code = 0;
  PortSlot *slot = beginAfterTransmit(port, Operation::SendReady, code);
  if (!slot) return code;
  if (slot->tx.size() >= PORTSVC_TX_QUEUE_MAX / 2) return 0;  // full soon: wait for the line
  return slot->line->sendReady() ? 1 : 0;
}

extern "C" int16_t PortOpen(int16_t port, const char *device, int32_t baud) {
  if (!inRange(port)) return PORT_ERR_BAD_PORT;
  PortSlot &slot = slots[port];
  if (slot.line) return PORT_ERR_ALREADY_OPEN;
  if (!device) return PORT_ERR_DEVICE;
  LineError &error = errors[port];
  error = LineError{};

  const std::string text(device);
  int16_t code = PORT_ERR_DEVICE;
  int32_t rxQueueSize = PORTSVC_RX_QUEUE_SIZE;
  std::unique_ptr<LineBackend> line;
  if (startsWith(text, "sim://")) {
    line = openSimCable(text.substr(6), baud, code, error, rxQueueSize);
  } else if (startsWith(text, "socket://")) {
    line = openTcp(text.substr(9), code, error);  // tcp_line.cpp
  } else if (startsWith(text, "rfc2217://")) {
    line = openRfc2217(text.substr(10), baud, code, error);  // rfc2217_line.cpp
  } else if (text == "-") {
    line = openStdio(code, error);  // stdio_line.cpp
  } else if (startsWith(text, "/") ||
             (text.find('/') != std::string::npos && text.find(':') == std::string::npos)) {
    line = openTty(text, baud, code, error);  // tty_line.cpp
  }
  if (!line && code == PORT_ERR_DEVICE && error.text.empty()) {
    textError(PORT_ERR_DEVICE,
              "\"" + text +
                  "\": not a device: give a tty path (/dev/...), socket://HOST:PORT, "
                  "rfc2217://HOST:PORT, - or sim://NAME",
              error);
  }
  if (!line) return code < 0 ? code : PORT_ERR_DEVICE;

  slot.line = std::move(line);
  slot.rx = RxRing(static_cast<size_t>(rxQueueSize));
  slot.tx.clear();
  slot.gone = false;
  slot.received = slot.receivedAtWait = 0;
  slot.goneAtWait = false;
  slot.holds = 0;
  slot.dry = false;
  return PORT_OK;
}

extern "C" int16_t PortClose(int16_t port) {
  int16_t code = 0;
  PortSlot *slot = openSlot(port, code);
  if (!slot) return code;
  LineError &error = errors[port];
  int16_t result = PORT_OK;
  pump(port, *slot, kPumpBoth | kPumpForced);
  slot->holds = 0;
  if (!slot->gone) {
    // The simulated cable schedules the rest at its own rate; it still arrives.
    if (!slot->line->takeRestAtClose(slot->tx.front(), slot->tx.size())) {
      // Let the line take the rest, for at most PORTSVC_CLOSE_DRAIN_MS.
      const uint64_t deadline = realMilliseconds() + PORTSVC_CLOSE_DRAIN_MS;
      while (!slot->tx.empty() && !slot->gone) {
        const int fd = slot->line->writeDescriptor();
        const uint64_t now = realMilliseconds();
        if (fd < 0 || now >= deadline) break;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(deadline - now)) < 0 && errno != EINTR) break;
        if (pump(port, *slot) < 0) break;
      }
      const uint64_t now = realMilliseconds();
      if (!slot->gone && !slot->tx.empty()) {
        // The line did not take the queue in time: what is left is lost, and
        // the host is told so (the port closes all the same).
        error.code = ETIMEDOUT;
        error.text = std::to_string(slot->tx.size()) + " queued bytes not sent within " +
                     std::to_string(PORTSVC_CLOSE_DRAIN_MS) + " ms of closing";
        result = PORT_ERR_SYSTEM;
      } else if (!slot->gone && now < deadline) {
        const int16_t drained = slot->line->drain(static_cast<int32_t>(deadline - now), error);
        if (drained < 0) result = drained;
      }
    }
  }
  slot->line->close();
  slot->line.reset();
  slot->rx = RxRing();
  slot->tx.clear();
  slot->gone = false;
  return result;
}

extern "C" int16_t PortSetHardwareFlow(int16_t port, int16_t on) {
  int16_t code = 0;
  PortSlot *slot = openSlot(port, code);
  if (!slot) return code;
  if (slot->gone) return PORT_ERR_HARDWARE;
  return slot->line->setHardwareFlow(on != 0, errors[port]);
}

extern "C" int16_t PortErrorText(int16_t port, char *buffer, int16_t size) {
  if (!inRange(port)) return PORT_ERR_BAD_PORT;
  if (!buffer || size <= 0) return PORT_ERR_RANGE;
  const std::string &text = errors[port].text;
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int16_t>(n);
}

extern "C" int16_t PortHoldWrites(int16_t port) {
  int16_t code = 0;
  PortSlot *slot = openSlot(port, code);
  if (!slot) return code;
  if (slot->holds == UINT8_MAX) return PORT_ERR_RANGE;
  return ++slot->holds;
}

extern "C" int16_t PortReleaseWrites(int16_t port) {
  int16_t code = 0;
  PortSlot *slot = openSlot(port, code);
  if (!slot) return code;
  if (slot->holds == 0) return PORT_ERR_RANGE;
  if (--slot->holds > 0) return slot->holds;
  const int16_t failure = pump(port, *slot, kPumpTransmit);
  if (slot->gone) return PORT_ERR_HARDWARE;
  return failure < 0 ? failure : 0;
}
