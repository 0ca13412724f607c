// The simulated cable's controls: counters, readiness, fault rates and
// cutting the line.
#include "port_table.h"
#include "portsvc.h"
#include "sim_cable_end.h"

namespace portsvc {
namespace {

// The cable end behind port, or null with code set.
SimCableEnd *simEnd(int16_t port, int16_t &code) {
  PortSlot *slot = openSlot(port, code);
  if (!slot) return nullptr;
  auto *end = dynamic_cast<SimCableEnd *>(slot->line.get());
  if (!end) code = PORT_ERR_RANGE;
  return end;
}

}  // namespace
}  // namespace portsvc

using namespace portsvc;

extern "C" int16_t PortSimGetStats(int16_t port, PortSimStats *stats) {
  int16_t code = 0;
  SimCableEnd *end = simEnd(port, code);
  if (!end) return code;
  if (!stats) return PORT_ERR_RANGE;
  *stats = end->stats();
  return PORT_OK;
}

extern "C" int16_t PortSimSetReady(int16_t port, int16_t ready) {
  int16_t code = 0;
  SimCableEnd *end = simEnd(port, code);
  if (!end) return code;
  end->setReady(ready != 0);
  return PORT_OK;
}

extern "C" int16_t PortSimSetFaults(int16_t port, const char *options) {
  int16_t code = 0;
  SimCableEnd *end = simEnd(port, code);
  if (!end) return code;
  return end->setFaults(options != nullptr ? options : "") ? PORT_OK : PORT_ERR_DEVICE;
}

extern "C" int16_t PortSimCut(int16_t port) {
  int16_t code = 0;
  SimCableEnd *end = simEnd(port, code);
  if (!end) return code;
  end->cut();
  return PORT_OK;
}
