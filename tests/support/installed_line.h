// Puts a test's own line behind a port of the port service: the port is
// open on it, with an empty receive queue of the default size, nothing
// queued to send, and nothing known of its earlier reads.
#ifndef XFER_TESTS_SUPPORT_INSTALLED_LINE_H
#define XFER_TESTS_SUPPORT_INSTALLED_LINE_H

#include <cstdint>
#include <memory>

#include "port_table.h"

namespace xfer_test {

template <class Line>
Line &InstallLine(int16_t port) {
  auto line = std::make_unique<Line>();
  Line &ref = *line;
  portsvc::PortSlot &slot = portsvc::slotAt(port);
  slot.line = std::move(line);
  slot.rx = portsvc::RxRing(PORTSVC_RX_QUEUE_SIZE);
  slot.tx.clear();
  slot.gone = false;
  slot.dry = false;
  return ref;
}

}  // namespace xfer_test

#endif
